/*
 * Answers the page's service calls. handle() splits the command into a service and a command and
 * passes it to an event, store, notification, opener or window branch; unknown names are rejected.
 * Most branches answer before returning, while notification work moves to a thread of its own and
 * answers from there. A store call needs an id from an earlier "load", which keys an in-memory
 * copy of the settings that "get" and "set" work on and "save" writes back.
 */
#include "kestrova_shell/services.hpp"

#include <libnotify/notify.h>

#include <thread>

#include "kestrova_app/config/permissions.hpp"
#include "kestrova_core/log.hpp"
#include "kestrova_core/os/imp.hpp"
#include "kestrova_core/panic.hpp"

namespace kestrova_shell {
namespace {

using kestrova_core::json::Value;
namespace commands = kestrova_app::commands;

constexpr std::string_view kTarget = "kestrova_app::shell";

// Runs blocking work on a thread of its own; the call is answered from there.
void off_main(commands::Invocation& call, std::function<void(commands::Invocation&)> work) {
  // Takes the call over, so the caller must not read its arguments or command afterwards. Shared
  // ownership keeps the responder reachable in the catch below, when the thread could not start
  // and its lambda is already gone.
  auto shared = std::make_shared<commands::Invocation>(std::move(call));
  try {
    std::thread([shared, work = std::move(work)] { kestrova_core::guard_thread([&] { work(*shared); }); }).detach();
  } catch (const std::system_error&) {
    shared->responder->reject(Value(commands::failed_task_text(shared->command)));
  }
}

// Null means that args is no object or lacks the name; a member holding JSON null still gives a
// pointer. The pointer leads into args and lives no longer than it.
const Value* member(const Value& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto at = args.find(std::string(name));
  return at == args.end() ? nullptr : &*at;
}

// Takes JSON integers only: 3 passes, while 3.0 and "3" count as missing.
std::optional<std::int64_t> integer(const Value& args, std::string_view name) {
  const Value* value = member(args, name);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

std::optional<std::string> text(const Value& args, std::string_view name) {
  const Value* value = member(args, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The settings file's text: one JSON object, read by the rule of the program's state files.
kestrova_core::Result<Value> read_settings(std::string_view text) {
  auto value = kestrova_app::agent::parse_state_text(text);
  // Text such as [1,2] parses but is refused here, because the store looks members up and sets
  // them by key, which needs an object.
  if (value && !value->is_object()) return kestrova_core::fail("not an object");
  return value;
}

void reject_args(commands::Invocation& call) {
  call.responder->reject(Value("invalid args for command " + call.command));
}

}  // namespace

PageServices::PageServices(const std::filesystem::path& data_folder, PanelWindow*& window)
    : settings_(data_folder / kSettingsFile), window_(window) {}

void PageServices::handle(commands::Invocation& call) {
  const std::string_view full = call.command;
  // Expects a command that starts with the prefix, which is dropped by length without being
  // compared; substr throws if the command is shorter.
  const std::string_view rest = full.substr(kestrova_app::config::kServicePrefix.size());
  // After the prefix, "store|get" gives service "store" and command "get". Without a bar the whole
  // rest is the service and the command is empty. Both are views into call.command, so they must
  // not be used once off_main has moved the call.
  const auto bar = rest.find('|');
  const std::string_view service = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

  if (service == "event" && command == "listen") {
    const auto event = text(call.args, "event");
    const auto handler = integer(call.args, "handler");
    if (!event || !handler) return reject_args(call);
    call.responder->resolve(window_->listen(*event, *handler));
  } else if (service == "event" && command == "unlisten") {
    const auto id = integer(call.args, "eventId");
    if (!id) return reject_args(call);
    window_->unlisten(*id);
    call.responder->resolve(nullptr);
  } else if (service == "store") {
    store(call, command);
  } else if (service == "notification") {
    notification(call, command);
  } else if (service == "opener" && command == "open_url") {
    const auto url = text(call.args, "url");
    if (!url) return reject_args(call);
    // Checked before the launch, so a refused address never reaches the desktop's handlers.
    if (!kestrova_app::config::url_allowed(*url))
      return call.responder->reject(Value(kestrova_app::config::url_refusal_text(*url)));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
      std::string why = error ? error->message : "the address could not be opened";
      if (error) g_error_free(error);
      return call.responder->reject(Value(why));
    }
    call.responder->resolve(nullptr);
  } else if (service == "window") {
    window(call, command);
  } else {
    call.responder->reject(Value(call.command + " is not available in this build."));
  }
}

void PageServices::store(commands::Invocation& call, std::string_view command) {
  if (command == "load") {
    // The settings file is the store's only file: no other name, folder or path is opened.
    const auto path = text(call.args, "path");
    if (!path || *path != kSettingsFile)
      return call.responder->reject(Value("the settings store opens only " + std::string(kSettingsFile)));
    // Read by the rules of the program's state files: bounded, so the main thread never waits
    // on what is put there, and nothing that was there is lost by the next save.
    Value members = settings_.load<Value>(read_settings).value_or(Value::object());
    // Each load gets a new id and its own copy, so a "set" under one id does not show under
    // another.
    const std::int64_t rid = next_resource_++;
    stores_[rid] = std::move(members);
    return call.responder->resolve(rid);
  }
  const auto rid = integer(call.args, "rid");
  // A missing or non-integer rid and an unknown one both end as end(), and get the same rejection.
  const auto open = rid ? stores_.find(*rid) : stores_.end();
  if (open == stores_.end()) return call.responder->reject(Value("no open store for command " + call.command));
  Value& members = open->second;
  if (command == "entries") {
    Value entries = Value::array();
    // The object {"a":1} is answered as [["a",1]].
    for (const auto& [key, value] : members.items()) entries.push_back(Value::array({key, value}));
    call.responder->resolve(std::move(entries));
  } else if (command == "get") {
    const auto key = text(call.args, "key");
    if (!key) return reject_args(call);
    const auto at = members.find(*key);
    // An absent key answers null, just as a key stored with null does.
    call.responder->resolve(at == members.end() ? Value() : *at);
  } else if (command == "set") {
    const auto key = text(call.args, "key");
    const Value* value = member(call.args, "value");
    // Only a missing value is refused; an explicit null is stored.
    if (!key || !value) return reject_args(call);
    // Adds or replaces the member in memory; the file changes only with "save".
    members[*key] = *value;
    call.responder->resolve(nullptr);
  } else if (command == "save") {
    if (auto written = settings_.write(kestrova_core::json::dump(members)); !written)
      return call.responder->reject(Value(written.error().to_string()));
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(Value(call.command + " is not available in this build."));
  }
}

// Returns nothing on success and the reason on failure. It blocks until the notification service
// answers, so it is called through off_main.
std::optional<std::string> PageServices::notify(const std::string& title, const std::string& body) {
  // Calls can come from several threads at once, so the library is initialised under a once flag.
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Kestrova"); });
  // Servers with body markup would read tags in the body.
  char* escaped = g_markup_escape_text(body.c_str(), -1);
  NotifyNotification* notification = notify_notification_new(title.c_str(), escaped, nullptr);
  g_free(escaped);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (shown) return std::nullopt;
  std::string why = error ? error->message : "the notification was not shown";
  if (error) g_error_free(error);
  return why;
}

void PageServices::notification(commands::Invocation& call, std::string_view command) {
  if (command == "is_permission_granted") {
    off_main(call, [](commands::Invocation& task) {
      // A state that cannot be told counts as not granted.
      task.responder->resolve(kestrova_core::os::imp::notifications().value_or(false));
    });
  } else if (command == "request_permission") {
    off_main(call, [](commands::Invocation& task) {
      const auto allowed = kestrova_core::os::imp::notifications();
      // Runs the same query as is_permission_granted but keeps the third case apart: no value
      // gives "default", true "granted", false "denied".
      task.responder->resolve(!allowed ? "default" : *allowed ? "granted" : "denied");
    });
  } else if (command == "notify") {
    const Value* options = member(call.args, "options");
    // The title is required; a missing or non-string body becomes empty text.
    const auto title = options ? text(*options, "title") : std::nullopt;
    if (!title) return reject_args(call);
    const std::string body = text(*options, "body").value_or("");
    // Title and body are captured as copies, since the work outlives this function.
    off_main(call, [title = *title, body](commands::Invocation& task) {
      if (auto failure = notify(title, body)) {
        KLOG_WARN(kTarget, "notification not shown", {"error", *failure});
        return task.responder->reject(Value(*failure));
      }
      task.responder->resolve(nullptr);
    });
  } else {
    call.responder->reject(Value(call.command + " is not available in this build."));
  }
}

void PageServices::window(commands::Invocation& call, std::string_view command) {
  GtkWindow* gtk_window = window_->window();
  if (command == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk_window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    // The call brings no coordinates, so the drag starts from where the pointer is now, in root
    // window coordinates.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager takes over the move from here, using the time of the last input as the
    // event that began it. The answer below does not wait for the drag to end.
    gtk_window_begin_move_drag(gtk_window, GDK_BUTTON_PRIMARY, x, y, window_->last_input_time());
    call.responder->resolve(nullptr);
  } else if (command == "internal_toggle_maximize") {
    // The panel is not resizable, so it has nothing to maximise to.
    call.responder->resolve(nullptr);
  } else {
    call.responder->reject(Value(call.command + " is not available in this build."));
  }
}

}  // namespace kestrova_shell
