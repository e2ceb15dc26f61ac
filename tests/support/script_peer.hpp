// A peer program for network tests: started with its arguments, it prints the loopback port
// it listens on as its first line; it is killed and reaped when the object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova_test {

class ScriptPeer {
 public:
  // Starts `argv` and waits (generously bounded) for its port. Throws std::runtime_error when
  // it does not report one.
  explicit ScriptPeer(const std::vector<std::string>& argv);
  ~ScriptPeer();
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kestrova_test
