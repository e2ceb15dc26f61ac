// The captcha window: the service's challenge page in a child web view of the panel.
//
// Pairing needs a human check that the service serves as its own page. The panel's page
// does not embed it: the shell opens it in a child web view inside the panel window, parked
// far off-screen, and the page moves it over a placeholder only while the challenge wants a
// click. The challenge page talks back through `window.captcha.postMessage`, which the
// bridge script turns into a navigation to a sentinel address; the child's navigation
// handler refuses that navigation and hands the message to the panel's page as the event
// "captcha-message". The same handler keeps the child on the service's origin, the
// challenge provider's host and the two blank pages.
//
// The shell's toolkit sits behind `Views`; `Captcha` holds the window's rules and state:
//
//   captcha::Captcha captcha(views, captcha::Pages{engine.base_url()});
//   auto ticket = captcha.request();                  // main thread, when the call arrives
//   auto error = captcha.captcha_open(ticket, url, slot);   // on a worker
//   captcha.captcha_place(slot, true);                // main thread
//   captcha.captcha_close();                          // main thread
//
// The ticket orders opens and closes as the page sent them: an open whose ticket is older
// than the last close or the last open request does nothing, so no captcha window outlives
// the page's close and a slow open never replaces a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_app/commands/dispatch.hpp"
#include "kestrova_app/config/context.hpp"
#include "kestrova_app/config/url.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::captcha {

using commands::Slot;

// The smallest captcha window, in points.
inline constexpr double kMinWidth = 300;
inline constexpr double kMinHeight = 72;
// Where a captcha window waits while the page does not show it.
inline constexpr std::int32_t kParked = -10000;
// Page-supplied values are clamped to these bounds before they become whole points: X11
// positions and sizes are 16-bit, and a double such as 1e308 does not fit an int at all.
inline constexpr double kMaxPosition = 10000;
inline constexpr double kMaxSize = 4096;

// Every captcha window's label starts with this, followed by "-" and the open counter.
inline constexpr std::string_view kLabelPrefix = "captcha";
inline constexpr std::string_view kMessageEvent = "captcha-message";

// The bridge script's messages go to this host; ".invalid" is never resolved.
inline constexpr std::string_view kSentinelHost = "bridge.captcha.invalid";
inline constexpr std::string_view kSentinelPrefix = "https://bridge.captcha.invalid/";

// The host of the challenge provider's pages, a setting of the build.
#ifndef KESTROVA_CHALLENGE_HOST
#define KESTROVA_CHALLENGE_HOST "challenges.cloudflare.com"
#endif
inline constexpr std::string_view kChallengeHost = KESTROVA_CHALLENGE_HOST;

// The errors `captcha_open` answers, as the page sees them.
inline constexpr std::string_view kNotCaptchaPage = "Not the engine's captcha page.";
inline constexpr std::string_view kNoMainWindow = "No main window.";

// Where the captcha window may go: the service's origin (the engine's base address) and the
// challenge host.
struct Pages {
  std::string service_url;
  std::string challenge_host{kChallengeHost};
};

// A captcha window's rectangle in whole logical points of the panel's content.
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Placement&) const = default;
};

// A new captcha window: parked, at least the minimum size (the slot's position is unused);
// the minimum size without a slot.
Placement opening_placement(const std::optional<Slot>& slot);
// Where `captcha_place` puts the window: the slot when visible, else parked; the size is
// the slot's, at least the minimum. Every value clamped; a NaN counts as the lower bound.
Placement placement(const Slot& slot, bool visible);

// The script each captcha window runs in its top frame before the document's own scripts:
// it defines `window.captcha.postMessage` and nothing else.
std::string bridge_script();

// The parsed address when `address` is the service's challenge page: an absolute address on
// the service's origin, without a user name, whose path (trailing "/" removed) ends with
// "/captcha/mobile". Query and fragment are not looked at.
std::optional<config::Url> allowed_page(std::string_view address, const Pages& pages);
// Whether a captcha window may go to `url`: any address on the service's origin, an http or
// https address on exactly the challenge host, and exactly "about:blank" or "about:srcdoc".
// An address with a user name is refused.
bool may_navigate(const config::Url& url, const Pages& pages);
// The message a navigation to `address` carries when it begins with the sentinel prefix:
// the form-decoded value of the first query pair named "m"; nullopt for any other address
// or a query without "m".
std::optional<std::string> message(std::string_view address);

// The form-urlencoded decoding of one name or value: "+" is a space, percent escapes are
// decoded (a bad one stays as written), invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

// A child view's navigation handler: true lets the navigation to `address` happen.
using NavigationHandler = std::function<bool(std::string_view address)>;

// What the shell needs to create a captcha window.
struct ChildView {
  std::string label;
  // Loaded as an external page.
  std::string address;
  // Run in the top frame only, at document start. The child gets no other script and no
  // message handler: it can never call a command.
  std::string script;
  // Called on the main thread for every navigation of the child's top frame and every
  // request for a new window; false refuses it (the page stays where it is, nothing opens).
  NavigationHandler on_navigation;
  Placement placement;
};

// The shell's side of the captcha window. Apart from `post_to_main`, every operation is
// called on the main thread only and does its work before returning.
class Views {
 public:
  virtual ~Views() = default;
  // Runs `work` on the main thread after all work posted before it. False when it cannot
  // be queued; queued work that can no longer run may be destroyed without being called.
  virtual bool post_to_main(std::function<void()> work) = 0;
  // Whether the panel window "main" exists.
  virtual bool main_window_exists() = 0;
  // Adds a child web view to the window "main"; an error text when the toolkit refuses.
  virtual std::optional<std::string> add_child(ChildView child) = 0;
  // The labels of all web views of the application, "main" included.
  virtual std::vector<std::string> labels() = 0;
  // Size and position of the web view `label`, in logical points; false when there is no
  // such view or the toolkit refuses.
  virtual bool set_size(std::string_view label, std::int32_t width, std::int32_t height) = 0;
  virtual bool set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  // Removes the web view `label`; false when there is none.
  virtual bool close(std::string_view label) = 0;
  // Sends the event with its payload to the page of the window "main" only.
  virtual bool emit_to_main(std::string_view event, const kestrova_core::json::Value& payload) = 0;
};

// Orders one `captcha_open` among the page's other opens and closes.
struct Ticket {
  std::uint64_t generation = 0;
};

// The captcha window's state and its three commands. Lives as long as the shell's views.
class Captcha {
 public:
  Captcha(Views& views, Pages pages);

  // Main thread, as the page's `captcha_open` call arrives: the ticket for that open.
  Ticket request();
  // Opens the challenge page `url` as a new captcha window, after closing every earlier
  // one; an error text for the page otherwise. Runs on a worker: the page check happens
  // there, the rest as one unit on the main thread, which it waits for. An open whose ticket
  // a later `request` or `captcha_close` has overtaken succeeds without opening anything.
  std::optional<std::string> captcha_open(Ticket ticket, std::string_view url, const std::optional<Slot>& slot);
  // Main thread: moves the window opened last over `slot` (visible) or parks it; nothing
  // when it is gone.
  void captcha_place(const Slot& slot, bool visible);
  // Main thread: closes every captcha window, and every open still on its way.
  void captcha_close();
  // Main thread: the navigation handler of every captcha window. A sentinel navigation
  // becomes the "captcha-message" event and is refused; anything else is let through only
  // when `may_navigate` allows it.
  bool on_navigation(std::string_view address);

  // How many opens have passed the page check (modulo 2^32): the last window's number.
  std::uint32_t opened() const;

 private:
  std::optional<std::string> open_now(Ticket ticket, const config::Url& page, const std::optional<Slot>& slot);

  Views& views_;
  const Pages pages_;
  std::atomic<std::uint32_t> opened_{0};
  std::atomic<std::uint64_t> generation_{0};
};

// The label of the captcha window numbered `n`: "captcha-" and n in decimal.
std::string label(std::uint32_t n);

}  // namespace kestrova_app::captcha
