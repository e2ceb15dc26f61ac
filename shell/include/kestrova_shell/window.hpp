// The panel window on GTK 3 and WebKitGTK: one undecorated window "main" holding a GtkOverlay
// with the page's web view and a pass-through GtkFixed for child views, the asset scheme that
// serves the embedded front end, the script-message bridge of the page's commands, and the
// events sent back to the page.
//
// Its corners are rounded: the window is transparent and the page draws a rounded card (the
// shell sets `data-corners="rounded"` on the page's root element); where no compositor shows
// the transparency, the window's shape cuts the corners just inside the card's. It follows a
// compositor that starts or stops by its shape alone: the page is drawn the same either way.
// The web view's own context menu opens where the page lets it (text fields and selectable
// text), with its editing and clipboard items only; the panel stays shown while it is open.
//
// Where it goes: on X11 (Xwayland too) it moves itself under the tray icon, whose place the
// rules of placement.hpp take from what the tray host told. On a Wayland compositor with the
// layer shell it is an overlay surface, anchored beside the bar by the same rules; on one
// without (mutter) a window cannot be placed, and the page stands in the top right corner of a
// maximized, otherwise transparent window that lets clicks elsewhere through.
//
// Everything here runs on the main thread, except `emit` and the responders' answers, which
// any thread may call: they are queued to the main loop in the order they were made.
//
//   WebKitWebView* view = prewarmed_web_view(painting);   // as soon as GTK runs
//   PanelWindow window(application, view, context, bodies, services);
//   window.load();                          // once, in the set-up hook
//   window.emit("agent", json::dump(view));
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrova_app/commands/dispatch.hpp"
#include "kestrova_app/config/context.hpp"
#include "kestrova_app/run/shell.hpp"
#include "kestrova_shell/painting.hpp"

namespace kestrova_shell {

// Answers the service commands ("plugin:<service>|<command>") that passed the permission
// check. `call.responder` must be answered once.
using ServiceHandler = std::function<void(kestrova_app::commands::Invocation& call)>;

// Runs `work` on the main loop, after the work queued before it.
void post_to_main(std::function<void()> work);

// The panel's web view, on the web context the page and its child views share (website data
// in memory only, WebKit's own memory checks every two minutes, the cache of a document
// viewer), with a user content manager of its own, painted as `painting` says (see
// `choose_painting`). Its web process starts now and takes the
// page once the panel loads it: make it as soon as GTK runs, and the process's launch
// overlaps the rest of the program's start. A floating reference, until the panel window
// takes the view; main thread.
WebKitWebView* prewarmed_web_view(const Painting& painting);

// Turns off WebKit's watch over the whole computer's free memory; call before any thread
// starts (it sets the process's environment). A value the user set is kept. The page's web
// process still keeps its own memory use within WebKit's limits.
void skip_system_memory_watch();

// Keeps JavaScriptCore's optimising compilers out of the web processes; call before any
// thread starts (it sets the process's environment). A value the user set is kept.
void skip_optimising_compilers();

class PanelWindow final : public kestrova_app::run::Shell {
 public:
  // The window shows its page in `view` (see `prewarmed_web_view`), and its child views
  // share the view's web context.
  PanelWindow(GtkApplication* application, WebKitWebView* view,
              const kestrova_app::config::Context& context, kestrova_app::commands::Bodies bodies,
              ServiceHandler services);
  ~PanelWindow() override;
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  // Loads the entry document into the page.
  void load();
  // Sends `event` with its payload, written as JSON text, to every live subscription of the
  // page; any thread. A view (event "agent") equal to the last view the page received, by an
  // event or as a command's answer, is not sent.
  void emit(const std::string& event, std::string payload_json);
  // A value would turn into its own text, not its JSON: write it with `json::dump` first.
  void emit(const std::string& event, const kestrova_core::json::Value& payload) = delete;
  // Ends the subscription `event_id`; false when there was none.
  bool unlisten(std::int64_t event_id);
  // Subscribes the page's `handler` to `event`; answers the subscription's id.
  std::int64_t listen(const std::string& event, std::int64_t handler);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The web context the page and its child views share.
  WebKitWebContext* web_context() const { return web_context_; }
  // The container of child views inside the panel.
  GtkFixed* children() const { return children_; }
  // The event time of the last user input to the panel, for a window drag the page starts.
  guint32 last_input_time() const { return last_input_time_; }
  // The tray icon's place for a click whose point the host told (physical pixels; none when it
  // told none), by the rules of `placement::icon_place`; none where the panel cannot be placed.
  std::optional<kestrova_app::run::IconRect> icon_rect_at(const std::optional<std::pair<int, int>>& point);

  // kestrova_app::run::Shell, main thread only.
  bool main_window_found() override;
  std::optional<bool> main_visible() override;
  bool hide_main() override;
  std::optional<double> scale_factor() override;
  std::optional<kestrova_app::run::Size> outer_size() override;
  std::optional<kestrova_app::run::Area> monitor_at(double x, double y) override;
  bool set_outer_position(std::int32_t x, std::int32_t y) override;
  bool unminimize() override;
  bool show() override;
  bool focus() override;
  void request_exit(int code) override;
  // Ends the process with a code; set once by the start-up.
  std::function<void(int code)> exit;
  // Told of every message that reaches the command bridge, before any check (the probe
  // watches what arrives there); main thread.
  std::function<void(const std::string& text)> observe_call;

  // Answers one page call with a reply text; any thread. `view`: the answer is the agent view.
  void answer(std::uint64_t page, std::int64_t id, bool ok, const kestrova_core::json::Value& value,
              bool view = false);

 private:
  struct Subscription {
    std::string event;
    std::int64_t handler;
  };

  void on_message(const std::string& text);
  // Hands the page one message: a JSON text (`json::dump`, valid UTF-8).
  void deliver(const std::string& message);
  bool on_asset_origin() const;
  // Rounds the corners the way the screen allows now: the page's card under a compositor,
  // the window's shape without one.
  void follow_compositor();
  void apply_shape();
  // On a Wayland compositor without the layer shell: the page in the work area's top right
  // corner of a maximized, otherwise transparent window.
  void open_in_corner();
  // Whether the panel can place itself: on X11, and as a layer-shell surface on Wayland.
  bool placeable() const;
  // The monitor holding the point (physical pixels); null on none or where nothing is placeable.
  GdkMonitor* monitor_containing(double x, double y) const;
  // Anchors the overlay surface so that its top-left corner stands at (x, y), physical pixels.
  bool anchor_at(std::int32_t x, std::int32_t y);
  // The X server's time now: focus requests carry it, so that a window manager that prevents
  // focus stealing sees a window the user has just asked for.
  guint32 server_time();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_input(GtkWidget*, GdkEvent* event, gpointer self);
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer self);

  const kestrova_app::config::Context& context_;
  kestrova_app::commands::Bodies bodies_;
  ServiceHandler services_;
  GtkWindow* window_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  GtkFixed* children_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  guint32 last_input_time_ = GDK_CURRENT_TIME;
  // Rises with every page load: answers meant for an earlier page are dropped.
  std::uint64_t page_ = 0;
  std::int64_t next_event_id_ = 1;
  std::map<std::int64_t, Subscription> subscriptions_;
  // The JSON text of the last agent view the page received; empty before the first.
  std::string last_view_;
  // Whether a compositor ran when the shape was last made, and the size it was made for.
  std::optional<bool> composited_;
  int shaped_width_ = 0;
  int shaped_height_ = 0;
  // Whether the window is a layer-shell overlay surface (a Wayland compositor that offers it).
  bool layered_ = false;
  // While the web view's context menu is open it holds the input, and the panel's loss of
  // focus to it is no reason to hide.
  bool menu_open_ = false;
};

}  // namespace kestrova_shell
