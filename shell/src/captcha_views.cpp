/*
 * Places child web views over the panel's page, each known by a unique label, and keeps them until
 * they are closed. add_child builds a view, connects its handlers, puts it in the window's
 * GtkFixed and only then loads its address; later calls find it again through `children_`. That
 * map owns one reference to each view, next to the container's own. GTK belongs to one thread,
 * which is what post_to_main is for.
 */
#include "kestrova_shell/captcha_views.hpp"

#include "kestrova_app/config/context.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_shell/painting.hpp"

namespace kestrova_shell {
namespace {

namespace captcha = kestrova_app::captcha;

constexpr std::string_view kTarget = "kestrova_app::captcha";

// A child's navigation handler, owned by its signal connection.
struct Navigation {
  captcha::NavigationHandler handler;
};

// GLib calls this when the signal connection ends, at the latest with the view, so decide_policy
// can rely on its data.
void free_navigation(gpointer data, GClosure*) { delete static_cast<Navigation*>(data); }

std::string request_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A std::string must not be made from null; a request without an address reaches the handler as
  // an empty one.
  return uri ? uri : "";
}

// Every navigation and every new-window request of a child asks its handler; a refusal is
// ignored, so the child stays where it is.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // FALSE leaves the other decisions, such as those about responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const auto& navigation = *static_cast<Navigation*>(data);
  // A child without a handler is refused every navigation, its first load included. An accepted
  // new-window request still opens nothing, because refuse_create then returns no view.
  if (navigation.handler && navigation.handler(request_uri(action))) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A child never opens a window of its own.
GtkWidget* refuse_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

}  // namespace

CaptchaViews::~CaptchaViews() {
  // Gives up this map's references only; a view still in the panel lives on through the
  // container's.
  for (auto& [label, view] : children_) g_object_unref(view);
}

bool CaptchaViews::post_to_main(std::function<void()> work) {
  // The qualified name matters: a plain post_to_main would find this member and call itself
  // without end.
  kestrova_shell::post_to_main(std::move(work));
  return true;
}

bool CaptchaViews::main_window_exists() { return window_ != nullptr; }

// Returns the reason for a failure, or nothing on success. Both checks come before anything is
// created, so a failure leaves no half-built view behind.
std::optional<std::string> CaptchaViews::add_child(captcha::ChildView child) {
  if (!window_) return std::string(captcha::kNoMainWindow);
  if (children_.contains(child.label)) return "a view named " + child.label + " already exists";

  // The child's own manager: the bridge script and nothing else, no message handler.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Runs before the page's own scripts, and not in frames inside the page.
  WebKitUserScript* bridge = webkit_user_script_new(child.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // Context and content manager can only be given at construction. Sharing the panel's context
  // shares its cookies and network session with the child.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", window_->web_context(),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  // A new widget's reference is floating, and the container would take it over. Sinking it first
  // makes it ours, the one that close() and the destructor drop.
  g_object_ref_sink(view);
  // Painted as the panel's page is.
  paint_view(webkit_web_view_get_settings(view), painting_of(webkit_web_view_get_settings(window_->view())));

  // This and the handlers below are connected before the load at the end, so the first navigation
  // is asked about too.
  g_signal_connect_data(view, "decide-policy", G_CALLBACK(decide_policy),
                        new Navigation{std::move(child.on_navigation)}, free_navigation, GConnectFlags(0));
  g_signal_connect(view, "create", G_CALLBACK(refuse_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  if (trust_) trust_->watch(view);

  const auto& where = child.placement;
  gtk_widget_set_size_request(GTK_WIDGET(view), where.width, where.height);
  // Added as a container's child (watchers of the panel see it arrive), then placed before
  // the next layout.
  gtk_container_add(GTK_CONTAINER(window_->children()), GTK_WIDGET(view));
  gtk_fixed_move(window_->children(), GTK_WIDGET(view), where.x, where.y);
  gtk_widget_show(GTK_WIDGET(view));
  children_.emplace(child.label, view);
  webkit_web_view_load_uri(view, child.address.c_str());
  KLOG_INFO(kTarget, "captcha window opened", {"label", child.label});
  return std::nullopt;
}

// The main window comes first, and is left out while there is none; the children follow in the
// map's order.
std::vector<std::string> CaptchaViews::labels() {
  std::vector<std::string> names;
  if (window_) names.emplace_back(kestrova_app::config::kMainLabel);
  for (const auto& [label, view] : children_) names.push_back(label);
  return names;
}

WebKitWebView* CaptchaViews::find(std::string_view label) const {
  const auto at = children_.find(label);
  return at == children_.end() ? nullptr : at->second;
}

bool CaptchaViews::set_size(std::string_view label, std::int32_t width, std::int32_t height) {
  WebKitWebView* view = find(label);
  if (!view) return false;
  gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  return true;
}

bool CaptchaViews::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  WebKitWebView* view = find(label);
  // Moving goes through the window's container, so unlike set_size this needs the window as well.
  if (!view || !window_) return false;
  gtk_fixed_move(window_->children(), GTK_WIDGET(view), x, y);
  return true;
}

bool CaptchaViews::close(std::string_view label) {
  const auto at = children_.find(label);
  if (at == children_.end()) return false;
  WebKitWebView* view = at->second;
  // The view is copied out first, since erasing ends the iterator. With the entry gone before the
  // destroy, code run by the widget's signals no longer finds a dying view under this label.
  children_.erase(at);
  // Removing it from the panel drops the container's reference; ours ends the view.
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  return true;
}

bool CaptchaViews::emit_to_main(std::string_view event, const kestrova_core::json::Value& payload) {
  if (!window_) return false;
  window_->emit(std::string(event), kestrova_core::json::dump(payload));
  return true;
}

}  // namespace kestrova_shell
