// The service's own CA in the panel's web views: which failed loads are looked at at all, and
// which presented chains pass, against the chain the service double really presents.
#include "kestrova_shell/service_trust.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/service_double.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova_shell::host_to_allow;
using kestrova_shell::service_host;
using kestrova_shell::verify_chain;

// Drops one reference, so an Owned must be handed a reference it owns: a new object, or one taken
// with g_object_ref. unique_ptr skips the deleter for null.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Pure string cases with no server: scheme, host and port must all match the service's, while path
// and query may differ.
TEST(ServiceHost, OnlyTheServiceOriginIsLookedAt) {
  struct Case {
    const char* service;
    const char* address;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://127.0.0.1:40321", "https://127.0.0.1:40321/captcha/mobile?action=pair&cycle=1", "127.0.0.1"},
      {"https://127.0.0.1:40321", "https://127.0.0.1:40321", "127.0.0.1"},
      {"https://127.0.0.1:40321", "http://127.0.0.1:40321/captcha/mobile", std::nullopt},
      {"https://127.0.0.1:40321", "wss://127.0.0.1:40321/realtime/socket", std::nullopt},
      {"https://127.0.0.1:40321", "https://127.0.0.1:40322/captcha/mobile", std::nullopt},
      {"https://127.0.0.1:40321", "https://127.0.0.1/captcha/mobile", std::nullopt},
      {"https://127.0.0.1:40321", "https://localhost:40321/captcha/mobile", std::nullopt},
      {"https://127.0.0.1:40321", "https://user@127.0.0.1:40321/captcha/mobile", std::nullopt},
      {"https://127.0.0.1:40321", "https://127.0.0.1.evil.example:40321/", std::nullopt},
      {"https://127.0.0.1:40321", "https://evil.example/?https://127.0.0.1:40321/", std::nullopt},
      {"https://127.0.0.1:40321", "not an address", std::nullopt},
      {"https://127.0.0.1:40321", "", std::nullopt},
      {"https://api.kestrova.app", "https://api.kestrova.app/captcha/mobile", "api.kestrova.app"},
      {"https://api.kestrova.app", "https://API.Kestrova.APP:443/captcha/mobile", "api.kestrova.app"},
      {"https://api.kestrova.app", "https://api.kestrova.app:8443/captcha/mobile", std::nullopt},
      {"https://api.kestrova.app", "https://api.kestrova.app.evil.example/", std::nullopt},
      {"https://api.kestrova.app", "https://challenges.cloudflare.com/turnstile", std::nullopt},
      {"https://[::1]:40321", "https://[::1]:40321/captcha/mobile", "::1"},
      // A service that is not https has no certificate to trust.
      {"http://127.0.0.1:40321", "https://127.0.0.1:40321/", std::nullopt},
      {"", "https://127.0.0.1:40321/", std::nullopt},
  };
  // The address goes first and the service second, the reverse of the order in the table.
  for (const auto& c : cases) EXPECT_EQ(service_host(c.address, c.service), c.host) << c.service << " " << c.address;
}

// The chain a TLS client is shown by `base_url`'s server, trusted or not.
Owned<GTlsCertificate> presented_chain(const std::string& base_url) {
  const std::string authority = base_url.substr(std::string("https://").size());
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const auto port = guint16(std::stoi(authority.substr(colon + 1)));
  GError* error = nullptr;
  Owned<GSocketClient> client(g_socket_client_new());
  Owned<GSocketConnection> tcp(g_socket_client_connect_to_host(client.get(), host.c_str(), port, nullptr, &error));
  if (!tcp) throw std::runtime_error(std::string("connecting: ") + error->message);
  // The name the TLS client expects of the server. A mismatch would not stop the handshake here,
  // as the handler below accepts whatever is presented.
  Owned<GSocketConnectable> identity(g_network_address_new(host.c_str(), port));
  Owned<GIOStream> tls(g_tls_client_connection_new(G_IO_STREAM(tcp.get()), identity.get(), &error));
  if (!tls) throw std::runtime_error(std::string("no TLS backend: ") + error->message);
  // Must be connected before the handshake, which emits the signal. This client is never given the
  // double's CA, so without the TRUE the handshake would fail and there would be no chain to test.
  // The plus turns the lambda into the plain function pointer G_CALLBACK needs.
  g_signal_connect(tls.get(), "accept-certificate",
                   G_CALLBACK(+[](GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags, gpointer) { return TRUE; }),
                   nullptr);
  if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, &error))
    throw std::runtime_error(std::string("handshake: ") + error->message);
  // Borrowed from the connection, hence the extra reference taken on return: the certificate must
  // outlive `tls`, which is released when this function ends.
  GTlsCertificate* chain = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls.get()));
  if (!chain) throw std::runtime_error("no peer certificate");
  g_io_stream_close(tls.get(), nullptr, nullptr);
  return Owned<GTlsCertificate>(G_TLS_CERTIFICATE(g_object_ref(chain)));
}

class ServiceChain : public ::testing::Test {
 protected:
  kestrova_test::ServiceDouble service_;
  // Declared after service_ because members are initialised in order: the double must exist before
  // this connects to it.
  Owned<GTlsCertificate> chain_ = presented_chain(service_.base_url());
};

// verify_chain is given the real chain with the CA or the host varied, one at a time, so a failing
// row points at the check that broke.
TEST_F(ServiceChain, VerifiesOnlyAgainstTheRunsCaForTheServiceHost) {
  // Another run's CA: a chain is trusted by its own authority, not by any well-formed one.
  kestrova_test::ServiceDouble other;
  struct Case {
    const char* what;
    fs::path ca_file;
    const char* host;
    GTlsCertificateFlags flag;  // the flag that must be set; NO_FLAGS: trusted
  };
  // The last two rows each spoil one input: the third keeps the right CA with a wrong host, the
  // fourth the right host with a wrong CA.
  const Case cases[] = {
      {"the run's CA, its host", service_.ca_file(), "127.0.0.1", G_TLS_CERTIFICATE_NO_FLAGS},
      {"the run's CA, another name of the certificate", service_.ca_file(), "localhost", G_TLS_CERTIFICATE_NO_FLAGS},
      {"the run's CA, a host the certificate does not name", service_.ca_file(), "api.kestrova.app",
       G_TLS_CERTIFICATE_BAD_IDENTITY},
      {"another run's CA", other.ca_file(), "127.0.0.1", G_TLS_CERTIFICATE_UNKNOWN_CA},
  };
  for (const auto& c : cases) {
    // An untrusted chain is still a result with a value, its flags telling why; an error means the
    // check itself could not be made. The assertion also guards the dereferences below.
    const auto flags = verify_chain(chain_.get(), c.ca_file, c.host);
    ASSERT_TRUE(flags) << c.what << ": " << flags.error().to_string();
    // NO_FLAGS is zero, so masking with it could never be true and trust needs an exact
    // comparison. For a refusal one bit is enough, as GLib may set others beside it.
    if (c.flag == G_TLS_CERTIFICATE_NO_FLAGS)
      EXPECT_EQ(*flags, G_TLS_CERTIFICATE_NO_FLAGS) << c.what;
    else
      EXPECT_TRUE(*flags & c.flag) << c.what << ": " << int(*flags);
  }
}

TEST_F(ServiceChain, AnUnreadableCaFileIsAnError) {
  kestrova_test::TempDir folder;
  // The folder is new, so the file cannot exist; chain and host are the good ones, which leaves
  // the CA file as the sole cause.
  const auto missing = verify_chain(chain_.get(), folder.path() / "absent.pem", "127.0.0.1");
  ASSERT_FALSE(missing);
  // The message has to name the file, so that a wrong CA setting can be found from it.
  EXPECT_NE(missing.error().to_string().find("absent.pem"), std::string::npos) << missing.error().to_string();
}

// host_to_allow joins both checks: the address must belong to the service and the chain must
// verify for its host. Failing either gives nullopt.
TEST_F(ServiceChain, AllowsTheServiceHostOnlyForAChainItsCaVerifies) {
  kestrova_test::ServiceDouble other;
  const std::string page = service_.base_url() + "/captcha/mobile?action=pair&cycle=1";
  struct Case {
    const char* what;
    std::string address;
    std::string service_url;
    fs::path ca_file;
    std::optional<std::string> host;
  };
  // Starting from the passing first row, the others break one condition each. The other double's
  // address has a different port, so it is refused although the chain and CA are good; the last
  // row matches by origin but fails on the certificate's names.
  const Case cases[] = {
      {"the challenge page, verified", page, service_.base_url(), service_.ca_file(), "127.0.0.1"},
      {"the same chain on another port", other.base_url() + "/captcha/mobile", service_.base_url(),
       service_.ca_file(), std::nullopt},
      {"the service's address, another CA", page, service_.base_url(), other.ca_file(), std::nullopt},
      {"no CA setting", page, service_.base_url(), fs::path(), std::nullopt},
      {"a service the certificate does not name", "https://api.kestrova.app/captcha/mobile",
       "https://api.kestrova.app", service_.ca_file(), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_to_allow(c.address, chain_.get(), c.service_url, c.ca_file), c.host) << c.what;
  // With no certificate at all the answer is nullopt, even though address and CA are those of the
  // passing row.
  EXPECT_EQ(host_to_allow(page, nullptr, service_.base_url(), service_.ca_file()), std::nullopt);
}

}  // namespace
