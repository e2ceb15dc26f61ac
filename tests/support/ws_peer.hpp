// The raw websocket and TLS peer of the realtime tests (tests/app/realtime/ws_peer.py) on a
// loopback port of its own: plain, or TLS with a CA made for the run. A websocket client picks
// the peer's behaviour by the request path, a stream test by its first line.
//
//   kestrova_test::WsPeer p(/*tls=*/true);
//   auto socket = net::connect("127.0.0.1", p.port(), 15s);
//   auto stream = net::Stream::tls(std::move(*socket), "127.0.0.1", p.trust());
#pragma once

#include <cstdint>
#include <filesystem>

#include "kestrova_app/net/stream.hpp"
#include "support/script_peer.hpp"
#include "support/temp_dir.hpp"

namespace kestrova_test {

class WsPeer {
 public:
  explicit WsPeer(bool tls = false);

  std::uint16_t port() const { return peer_.port(); }
  // The PEM file of the run's CA (TLS peers only).
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // Trust in the run's CA only.
  kestrova_app::net::Trust trust() const { return {ca_file()}; }

 private:
  TempDir dir_;
  ScriptPeer peer_;
};

}  // namespace kestrova_test
