/*
 * Checks which server certificates are accepted, given a PEM store file and optional extra
 * authorities, and how such authorities are read from a file. Each test makes real certificates
 * through a Python helper in a temporary folder and joins the PEM files into the stores it needs.
 * verify_server answers with a reason when it refuses and with nothing when it trusts, so
 * EXPECT_TRUE on its result expects a refusal.
 */
#include "kestrova_app/net/trust.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace net = kestrova_app::net;
using kestrova_test::TempDir;

namespace {

// A CA and a server certificate it signed (for 127.0.0.1, ::1 and localhost), as the service
// double makes them for a run. Every authority made this way has the same name.
struct Authority {
  explicit Authority(const fs::path& folder) : ca(folder / "ca.pem") {
    fs::create_directories(folder);
    const std::string make = "import sys; sys.path.insert(0, sys.argv[1]); import tlsca; tlsca.make_authority(sys.argv[2])";
    // With -c, the arguments after the script start at sys.argv[1]: first the folder tlsca is
    // imported from, then the output folder. A non-zero exit throws, so no test goes on without
    // its certificates.
    if (kestrova_test::run_program({"/usr/bin/python3", "-c", make, (kestrova_test::source_dir() / "tests/service").string(),
                                    folder.string()},
                                   {}) != 0)
      throw std::runtime_error("no authority made");
    server = net::read_authorities(folder / "server.pem").value().front();
  }
  fs::path ca;
  std::string server;
};

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing file yields an empty string, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces `store` with `text` the way a package update does: a new file moved over the old.
void replace(const fs::path& store, const std::string& text) {
  const fs::path next = store.string() + ".new";
  // The temporary stream closes at the end of this statement, so the whole text is written out
  // before the rename puts it in place.
  std::ofstream(next, std::ios::binary) << text;
  fs::rename(next, store);
}

}  // namespace

TEST(Trust, AServerIsTrustedThroughTheStoreOrTheExtraAuthoritiesForTheNamesItHolds) {
  TempDir dir;
  const Authority ours(dir / "ours");
  const Authority stranger(dir / "stranger");  // the same name, another key
  const auto extra = net::read_authorities(ours.ca).value();
  // The system's authorities with ours among them: the store as the index sees it, large.
  const fs::path store = dir / "store.pem";
  std::ofstream(store, std::ios::binary) << read(net::kSystemStore) << read(ours.ca);
  const fs::path stranger_store = dir / "stranger.pem";
  std::ofstream(stranger_store, std::ios::binary) << read(net::kSystemStore) << read(stranger.ca);
  const fs::path no_store = dir / "missing.pem";

  struct Case {
    const char* what;
    const fs::path& store;
    bool with_extra;
    const char* host;
    bool trusted;
  };
  // The refused rows each break one condition: the signing key, the presence of an authority, or
  // the address or name asked for. In the same-name row a lookup by name does find an authority,
  // and only the signature tells the two apart.
  const Case cases[] = {
      {"through the store, by address", store, false, "127.0.0.1", true},
      {"through the store, by name", store, false, "localhost", true},
      {"through the store, by IPv6 address", store, false, "::1", true},
      {"through the extra authority alone", no_store, true, "127.0.0.1", true},
      {"through the extra authority beside another store", stranger_store, true, "localhost", true},
      {"an authority of the same name with another key", stranger_store, false, "127.0.0.1", false},
      {"no authority at all", no_store, false, "127.0.0.1", false},
      {"another address", store, false, "127.0.0.2", false},
      {"another name", store, false, "api.example.com", false},
  };
  const std::string_view chain[] = {ours.server};
  for (const auto& c : cases) {
    const auto refused = net::verify_server(chain, c.host, c.with_extra ? std::span<const std::string>(extra)
                                                                        : std::span<const std::string>(), c.store);
    EXPECT_EQ(!refused, c.trusted) << c.what << ": " << refused.value_or("trusted");
  }

  EXPECT_TRUE(net::verify_server({}, "localhost", extra, store)) << "no certificate";
  const std::string_view broken[] = {"not a certificate"};
  EXPECT_TRUE(net::verify_server(broken, "localhost", extra, store));
}

TEST(Trust, TheStoreIsReadAgainWhenItChanges) {
  TempDir dir;
  const Authority ours(dir / "ours");
  const Authority stranger(dir / "stranger");
  const fs::path store = dir / "store.pem";
  const std::string_view chain[] = {ours.server};
  // One path goes through three contents: stranger, stranger plus ours, stranger again. An answer
  // kept from the first would fail the second check, and one kept from the second would fail the
  // third.
  replace(store, read(stranger.ca));
  EXPECT_TRUE(net::verify_server(chain, "localhost", {}, store));
  replace(store, read(stranger.ca) + read(ours.ca));
  EXPECT_FALSE(net::verify_server(chain, "localhost", {}, store)) << "an authority added to the store";
  replace(store, read(stranger.ca));
  EXPECT_TRUE(net::verify_server(chain, "localhost", {}, store)) << "an authority taken out of the store";
}

TEST(Trust, AnExtraCaFileMustHoldCertificates) {
  TempDir dir;
  const Authority ours(dir / "ours");
  EXPECT_EQ(net::read_authorities(ours.ca).value().size(), 1u);
  // The server certificate counts as well, giving 1 + 1 = 2: reading takes any certificate in the
  // file, not just those of a CA.
  std::ofstream(dir / "two.pem") << read(ours.ca) << read(dir / "ours/server.pem");
  EXPECT_EQ(net::read_authorities(dir / "two.pem").value().size(), 2u);
  std::ofstream(dir / "empty.pem") << "no certificate here\n";
  std::ofstream(dir / "broken.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // No file, text without a PEM block, and a PEM block whose body is no certificate: each must be
  // an error, not an empty list.
  for (const char* file : {"missing.pem", "empty.pem", "broken.pem"})
    EXPECT_FALSE(net::read_authorities(dir / file)) << file;
}
