// A later launch of the program against a running copy whose main loop is too busy to answer
// within GLib's time: it asks again instead of failing to start.
#include "kestrova_shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/private_bus.hpp"

namespace {

constexpr const char* kId = "org.example.SingleInstance";
constexpr const char* kPath = "/org/example/SingleInstance";

constexpr const char* kActionsXml = R"(<node><interface name="org.gtk.Actions">
  <method name="DescribeAll"><arg type="a{s(bgav)}" direction="out"/></method>
</interface></node>)";

// A running copy as a later launch sees it on the bus: it owns the application's name and
// answers for its actions, except that it leaves the first question unanswered, as a copy
// whose main loop is held up does. It serves on a thread of its own.
class BusyRunningCopy {
 public:
  explicit BusyRunningCopy(const std::string& address) : name_(address, kId) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, false);
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kActionsXml, nullptr);
    static const GDBusInterfaceVTable vtable{&BusyRunningCopy::on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(name_.connection(), kPath, node->interfaces[0], &vtable, this, nullptr,
                                                nullptr);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~BusyRunningCopy() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_unregister_object(name_.connection(), object_);
    if (held_) g_object_unref(held_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  int questions() const { return questions_.load(); }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusyRunningCopy*>(data);
    if (self->questions_.fetch_add(1) == 0) {
      self->held_ = invocation;  // never answered
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(@a{s(bgav)} {},)"));
  }

  kestrova_test::BusName name_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint object_ = 0;
  GDBusMethodInvocation* held_ = nullptr;
  std::atomic<int> questions_{0};
  std::thread thread_;
};

TEST(SingleInstance, ALaunchAsksABusyRunningCopyAgainInsteadOfFailing) {
  kestrova_test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
  BusyRunningCopy running(bus.address());

  GApplication* launch = g_application_new(kId, G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  const bool registered = kestrova_shell::register_single_instance(launch, 2, &error);
  EXPECT_TRUE(registered) << (error ? error->message : "");
  EXPECT_TRUE(g_application_get_is_remote(launch));
  EXPECT_EQ(running.questions(), 2);
  g_clear_error(&error);
  g_object_unref(launch);
}

}  // namespace
