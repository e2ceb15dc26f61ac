#include "kestrova_app/captcha/captcha.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <utility>

#include "kestrova_core/utf8.hpp"

namespace kestrova_app::captcha {
namespace {

namespace json = kestrova_core::json;

constexpr std::string_view kPagePath = "/captcha/mobile";
constexpr std::string_view kMessageName = "m";

// A bound value as a whole number of points; NaN counts as the lower bound.
std::int32_t bounded(double value, double low, double high) {
  if (!(value >= low)) value = low;
  if (value > high) value = high;
  return static_cast<std::int32_t>(std::lround(value));
}

std::int32_t size(double value, double minimum) { return bounded(std::max(value, minimum), minimum, kMaxSize); }

std::int32_t position(double value) { return bounded(value, -kMaxPosition, kMaxPosition); }

// WebKit hands over addresses in WHATWG form, which never holds a backslash, a space or a
// control character. Where the page's own text differs, GLib's parser and the browser's
// would read different hosts out of it, so such a text is not an address here.
std::optional<config::Url> parse(std::string_view address) {
  for (const unsigned char c : address)
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  return config::parse_url(address);
}

bool same_origin(const config::Url& a, const config::Url& b) {
  return !a.host.empty() && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool on_service_origin(const config::Url& url, const Pages& pages) {
  const auto base = parse(pages.service_url);
  return base && !url.has_userinfo && same_origin(url, *base);
}

// The path exactly as written, percent escapes untouched (GLib decodes some of them): from
// the end of the authority to the query or fragment. Only for texts that `parse` accepted.
std::string_view raw_path(std::string_view text) {
  const auto authority = text.find("//");
  if (authority == std::string_view::npos) return {};
  std::string_view rest = text.substr(authority + 2);
  const auto start = rest.find_first_of("/?#");
  if (start == std::string_view::npos || rest[start] != '/') return {};
  rest = rest.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Answers the worker once: with the unit's result, or with "No main window." when the main
// thread dropped the unit without running it.
class Reply {
 public:
  std::future<std::optional<std::string>> future() { return promise_.get_future(); }
  void answer(std::optional<std::string> error) {
    if (std::exchange(answered_, true)) return;
    promise_.set_value(std::move(error));
  }
  ~Reply() { answer(std::string(kNoMainWindow)); }

 private:
  std::promise<std::optional<std::string>> promise_;
  bool answered_ = false;
};

}  // namespace

Placement opening_placement(const std::optional<Slot>& slot) {
  const Slot measured = slot.value_or(Slot{});
  return {kParked, kParked, size(measured.width, kMinWidth), size(measured.height, kMinHeight)};
}

Placement placement(const Slot& slot, bool visible) {
  return {visible ? position(slot.x) : kParked, visible ? position(slot.y) : kParked, size(slot.width, kMinWidth),
          size(slot.height, kMinHeight)};
}

std::string bridge_script() {
  // The prefix goes in as a JSON string, which is also a JavaScript string literal.
  const std::string target = json::dump(json::Value(std::string(kSentinelPrefix) + "?m="));
  return "window.captcha = {\n"
         "  postMessage: function (m) {\n"
         "    location.href = " + target + " + encodeURIComponent(String(m));\n"
         "  }\n"
         "};\n";
}

std::optional<config::Url> allowed_page(std::string_view address, const Pages& pages) {
  auto url = parse(address);
  if (!url || !on_service_origin(*url, pages)) return std::nullopt;
  std::string_view path = raw_path(url->text);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.ends_with(kPagePath)) return std::nullopt;
  return url;
}

bool may_navigate(const config::Url& url, const Pages& pages) {
  if (on_service_origin(url, pages)) return true;
  // Only web pages of the challenge host: "file://<host>/..." names a host too.
  if ((url.scheme == "https" || url.scheme == "http") && !url.has_userinfo && url.host == pages.challenge_host)
    return true;
  return url.text == "about:blank" || url.text == "about:srcdoc";
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return kestrova_core::replace_invalid_utf8(bytes);
}

std::optional<std::string> message(std::string_view text) {
  if (!text.starts_with(kSentinelPrefix)) return std::nullopt;
  const auto mark = text.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = text.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (form_decode(name) == kMessageName) return form_decode(value);
  }
  return std::nullopt;
}

std::string label(std::uint32_t n) { return std::string(kLabelPrefix) + "-" + std::to_string(n); }

Captcha::Captcha(Views& views, Pages pages) : views_(views), pages_(std::move(pages)) {}

Ticket Captcha::request() { return Ticket{generation_.fetch_add(1) + 1}; }

std::optional<std::string> Captcha::captcha_open(Ticket ticket, std::string_view url,
                                                 const std::optional<Slot>& slot) {
  const auto page = allowed_page(url, pages_);
  if (!page) return std::string(kNotCaptchaPage);
  auto reply = std::make_shared<Reply>();
  auto answer = reply->future();
  views_.post_to_main([this, reply, ticket, page = *page, slot] { reply->answer(open_now(ticket, page, slot)); });
  reply.reset();
  return answer.get();
}

std::optional<std::string> Captcha::open_now(Ticket ticket, const config::Url& page,
                                             const std::optional<Slot>& slot) {
  // A later open or close was sent after this one: the page no longer wants this window.
  if (ticket.generation != generation_.load()) return std::nullopt;
  for (const auto& name : views_.labels())
    if (name.starts_with(kLabelPrefix)) views_.close(name);
  const std::uint32_t n = opened_.fetch_add(1) + 1;
  if (!views_.main_window_exists()) return std::string(kNoMainWindow);
  ChildView child{label(n), page.text, bridge_script(),
                  [this](std::string_view address) { return on_navigation(address); }, opening_placement(slot)};
  return views_.add_child(std::move(child));
}

void Captcha::captcha_place(const Slot& slot, bool visible) {
  const std::string name = label(opened_.load());
  const auto names = views_.labels();
  if (std::ranges::find(names, name) == names.end()) return;
  const Placement where = placement(slot, visible);
  // The size first: a view moved into sight is never shown at its old size.
  views_.set_size(name, where.width, where.height);
  views_.set_position(name, where.x, where.y);
}

void Captcha::captcha_close() {
  generation_.fetch_add(1);
  for (const auto& name : views_.labels())
    if (name.starts_with(kLabelPrefix)) views_.close(name);
}

bool Captcha::on_navigation(std::string_view address) {
  // The sentinel is never loaded, whatever its query holds.
  if (address.starts_with(kSentinelPrefix)) {
    if (auto text = message(address)) views_.emit_to_main(kMessageEvent, json::Value(std::move(*text)));
    return false;
  }
  const auto url = parse(address);
  return url && may_navigate(*url, pages_);
}

std::uint32_t Captcha::opened() const { return opened_.load(); }

}  // namespace kestrova_app::captcha
