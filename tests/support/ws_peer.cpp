/*
 * Turns the tls flag into the Python script's arguments.
 */
#include "support/ws_peer.hpp"

#include <string>
#include <vector>

namespace kestrova_test {

namespace {

std::vector<std::string> command(bool tls, const std::filesystem::path& ca_dir) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                (source_dir() / "tests/app/realtime/ws_peer.py").string()};
  if (tls) {
    argv.push_back("--ca-dir");
    argv.push_back(ca_dir.string());
  }
  return argv;
}

}  // namespace

// dir_ is declared before peer_, so its path exists when the command is built.
WsPeer::WsPeer(bool tls) : peer_(command(tls, dir_.path())) {}

}  // namespace kestrova_test
