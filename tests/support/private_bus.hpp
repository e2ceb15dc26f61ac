// A message bus of a test's own: a dbus-daemon listening in a fresh folder, with no services to
// start and every name free to own. It stops, and the folder goes, with the object.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace kestrova_test {

class PrivateBus {
 public:
  // Starts the daemon and waits until it listens; a failure fails the current test. With a
  // `user` (when the tests run as root), the bus is that user's: the daemon runs as that user
  // and its folder is theirs, and this process, as root, may connect too.
  explicit PrivateBus(std::optional<unsigned> user = std::nullopt);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address to connect to; empty when the daemon did not start.
  const std::string& address() const { return address_; }
  // The folder whose "bus" socket the daemon listens on.
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A connection to a bus that owns a well-known name until it goes. The name is released, and
// the bus has said so, before the destructor returns: a question another connection asks
// afterwards already sees the name free (closing the connection alone frees it only once the
// bus gets round to the disconnect).
class BusName {
 public:
  BusName(const std::string& address, const std::string& name);
  ~BusName();
  BusName(const BusName&) = delete;
  BusName& operator=(const BusName&) = delete;

  // The connection that owns the name (null when connecting failed).
  GDBusConnection* connection() const { return connection_; }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string name_;
};

}  // namespace kestrova_test
