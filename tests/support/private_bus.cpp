#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova_platform/os/bus.hpp"

extern char** environ;

namespace kestrova_test {
namespace {

constexpr int kStartTimeoutMs = 10'000;

constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">@USERS@
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateBus::PrivateBus(std::optional<unsigned> user) {
  // Another user's bus only where this process may start one (as root).
  const bool as_user = user.has_value() && geteuid() == 0;
  const unsigned owner = user.value_or(0);
  std::string config = kConfig;
  config.replace(config.find("@SOCKET@"), 8, (dir_ / "bus").string());
  config.replace(config.find("@USERS@"), 7, as_user ? "\n    <allow user=\"root\"/>" : "");
  const auto config_path = dir_ / "bus.conf";
  std::ofstream(config_path) << config;

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The daemon's complaints (as root it cannot raise its file limit) go to a file, shown only
  // when it fails to start.
  const auto log_path = (dir_ / "daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string config_arg = "--config-file=" + config_path.string();
  std::vector<std::string> command;
  if (as_user) {
    if (::chown(dir_.path().c_str(), owner, owner) != 0) {
      ADD_FAILURE() << "cannot give the bus's folder to user " << owner;
      return;
    }
    command = {"/usr/bin/setpriv", "--reuid", std::to_string(owner), "--regid", std::to_string(owner), "--clear-groups"};
  }
  command.insert(command.end(), {"/usr/bin/dbus-daemon", config_arg, "--nofork", "--print-address"});
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    pid_ = -1;
    ADD_FAILURE() << "cannot start dbus-daemon";
    return;
  }

  // The daemon prints its address once it listens.
  std::string line;
  char c = 0;
  pollfd ready{out[0], POLLIN, 0};
  while (poll(&ready, 1, kStartTimeoutMs) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (c != '\n' || line.empty()) {
    std::ifstream log(log_path);
    ADD_FAILURE() << "dbus-daemon printed no address: " << std::string(std::istreambuf_iterator<char>(log), {});
    return;
  }
  address_ = line;
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

BusName::BusName(const std::string& address, const std::string& name) : name_(name) {
  auto connected = kestrova_platform::os::bus::connect(address);
  if (!connected) {
    ADD_FAILURE() << connected.error().to_string();
    return;
  }
  connection_ = connected->release();
  GError* error = nullptr;
  // Flag 4: fail at once instead of queueing when the name is taken.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << "owning " << name << ": " << error->message;
    g_clear_error(&error);
    return;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  EXPECT_EQ(result, 1u) << "not the primary owner of " << name;
}

BusName::~BusName() {
  if (connection_) {
    // The reply comes once the bus has released the name.
    GVariant* released = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (released) g_variant_unref(released);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

}  // namespace kestrova_test

#if defined(__SANITIZE_THREAD__)
// GLib synchronises its own threads with futexes, which the thread sanitizer cannot see; every
// test that talks D-Bus links this file, so its reports about GLib's insides are silenced here.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n";
}
#endif
