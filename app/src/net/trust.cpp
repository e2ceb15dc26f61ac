#include "kestrova_app/net/trust.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kestrova_core/text.hpp"

namespace kestrova_app::net {
namespace {

using kestrova_core::fail;
using kestrova_core::Result;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr const char* kPemLabel = "CERTIFICATE";
// A chain longer than this is refused before any of it is parsed.
constexpr std::size_t kLongestChain = 16;

struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* certificate) const { gnutls_x509_crt_deinit(certificate); }
};
using Certificate = std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter>;

struct TrustListDeleter {
  // The list owns the authorities added to it.
  void operator()(gnutls_x509_trust_list_st* list) const { gnutls_x509_trust_list_deinit(list, 1); }
};
using TrustList = std::unique_ptr<gnutls_x509_trust_list_st, TrustListDeleter>;

gnutls_datum_t datum(std::string_view bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), unsigned(bytes.size())};
}

Certificate parse(std::string_view der) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return nullptr;
  Certificate certificate(raw);
  const gnutls_datum_t data = datum(der);
  if (gnutls_x509_crt_import(certificate.get(), &data, GNUTLS_X509_FMT_DER) < 0) return nullptr;
  return certificate;
}

// The DER of every certificate of a PEM text; none when one of them cannot be decoded.
std::optional<std::vector<std::string>> pem_certificates(std::string_view pem) {
  std::vector<std::string> found;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::size_t stop = end + kEnd.size();
    const gnutls_datum_t block = datum(pem.substr(at, stop - at));
    gnutls_datum_t der{};
    if (gnutls_pem_base64_decode2(kPemLabel, &block, &der) < 0) return std::nullopt;
    found.emplace_back(reinterpret_cast<const char*>(der.data), der.size);
    gnutls_free(der.data);
    at = stop;
  }
  return found;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The certificate's subject or issuer name as encoded, which is how GnuTLS finds issuers.
std::string raw_name(gnutls_x509_crt_t certificate, bool subject) {
  gnutls_datum_t name{};
  const int r = subject ? gnutls_x509_crt_get_raw_dn(certificate, &name)
                        : gnutls_x509_crt_get_raw_issuer_dn(certificate, &name);
  if (r < 0) return {};
  std::string out(reinterpret_cast<const char*>(name.data), name.size);
  gnutls_free(name.data);
  return out;
}

// Where each authority of one store stands in the file, by a digest of its subject name, read
// again when the file changes: a few kilobytes, where the certificates themselves would take
// two hundred, held for as long as the program runs.
struct StoreIndex {
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const Identity& o) const {
      return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
             modified.tv_nsec == o.modified.tv_nsec;
    }
  };
  struct Entry {
    std::uint64_t name = 0;
    std::uint32_t at = 0;
    std::uint32_t size = 0;
    bool operator<(const Entry& o) const { return name < o.name; }
  };
  Identity identity;
  std::vector<Entry> entries;  // sorted by name
};

std::optional<StoreIndex::Identity> identity_of(const std::filesystem::path& file) {
  struct stat seen{};
  if (::stat(file.c_str(), &seen) != 0) return std::nullopt;
  return StoreIndex::Identity{seen.st_dev, seen.st_ino, seen.st_size, seen.st_mtim};
}

std::uint64_t name_key(std::string_view name) {
  const auto digest = kestrova_core::sha256(name);
  std::uint64_t key = 0;
  std::memcpy(&key, digest.data(), sizeof key);
  return key;
}

// The PEM block of one certificate at `at` in `text`, if one starts there: where it ends.
std::optional<std::size_t> block_end(std::string_view text, std::size_t at) {
  const std::size_t end = text.find(kEnd, at);
  if (end == std::string_view::npos) return std::nullopt;
  return end + kEnd.size();
}

// The certificate (DER) of one PEM block, parsed; none when it is not exactly one.
std::optional<std::pair<std::string, Certificate>> block_certificate(std::string_view block) {
  auto der = pem_certificates(block);
  if (!der || der->size() != 1) return std::nullopt;
  Certificate certificate = parse(der->front());
  if (!certificate) return std::nullopt;
  return std::pair(std::move(der->front()), std::move(certificate));
}

StoreIndex index_of(const std::string& text, const StoreIndex::Identity& identity) {
  StoreIndex index{identity, {}};
  // One unreadable block spoils only itself: the others stay trusted.
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + kBegin.size())) {
    const auto end = block_end(text, at);
    if (!end || *end > UINT32_MAX) break;
    if (const auto found = block_certificate(std::string_view(text).substr(at, *end - at)))
      index.entries.push_back({name_key(raw_name(found->second.get(), true)), std::uint32_t(at), std::uint32_t(*end - at)});
  }
  std::sort(index.entries.begin(), index.entries.end());
  return index;
}

// The authorities of `store` whose subject is one of `names`, as DER.
std::vector<std::string> authorities_named(const std::filesystem::path& store, const std::set<std::string>& names) {
  // Process-wide and never destroyed: checks run on any thread, up to the process's end.
  static std::mutex& mutex = *new std::mutex;
  static auto& indexes = *new std::map<std::filesystem::path, StoreIndex>;
  std::lock_guard lock(mutex);
  const auto identity = identity_of(store);
  if (!identity) return {};
  StoreIndex& index = indexes[store];
  if (!(index.identity == *identity)) {
    const auto text = read_file(store);
    index = text ? index_of(*text, *identity) : StoreIndex{*identity, {}};
  }
  std::vector<std::string> found;
  std::ifstream file(store, std::ios::binary);
  for (const std::string& name : names) {
    const auto [first, last] = std::equal_range(index.entries.begin(), index.entries.end(), StoreIndex::Entry{name_key(name)});
    for (auto it = first; it != last; ++it) {
      std::string block(it->size, '\0');
      file.clear();
      if (!file.seekg(it->at) || !file.read(block.data(), std::streamsize(block.size()))) continue;
      // The file may have changed since it was indexed: only a block that still holds an
      // authority of this name counts.
      auto authority = block_certificate(block);
      if (authority && raw_name(authority->second.get(), true) == name) found.push_back(std::move(authority->first));
    }
  }
  return found;
}

std::string status_text(unsigned status) {
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0) return "not trusted";
  std::string out(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  return out;
}

}  // namespace

Result<std::vector<std::string>> read_authorities(const std::filesystem::path& file) {
  const auto text = read_file(file);
  if (!text) return fail("the CA file " + file.string() + " cannot be read");
  auto found = pem_certificates(*text);
  if (!found || found->empty()) return fail("the CA file " + file.string() + " holds no certificate it can read");
  for (const std::string& der : *found)
    if (!parse(der)) return fail("the CA file " + file.string() + " holds a certificate it cannot read");
  return std::move(*found);
}

std::optional<std::string> verify_server(std::span<const std::string_view> chain, const std::string& host,
                                         std::span<const std::string> extra, const std::filesystem::path& store) {
  if (chain.empty()) return "the server sent no certificate";
  if (chain.size() > kLongestChain) return "the server sent a chain of " + std::to_string(chain.size()) + " certificates";
  std::vector<Certificate> presented;
  std::vector<gnutls_x509_crt_t> list;
  std::set<std::string> issuers;
  for (std::string_view der : chain) {
    Certificate certificate = parse(der);
    if (!certificate) return "the server sent a certificate that cannot be read";
    issuers.insert(raw_name(certificate.get(), false));
    list.push_back(certificate.get());
    presented.push_back(std::move(certificate));
  }

  gnutls_x509_trust_list_t raw_list = nullptr;
  if (gnutls_x509_trust_list_init(&raw_list, 0) < 0) return "no memory for the check";
  TrustList authorities(raw_list);
  // Only the authorities that can have issued a certificate of the chain take part: GnuTLS
  // looks for an issuer by its name.
  std::vector<std::string> candidates = authorities_named(store, issuers);
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  for (const std::string& der : candidates) {
    Certificate authority = parse(der);
    if (!authority) continue;
    gnutls_x509_crt_t one = authority.get();
    if (gnutls_x509_trust_list_add_cas(authorities.get(), &one, 1, 0) == 1) (void)authority.release();
  }

  unsigned char address[16];
  const bool v4 = inet_pton(AF_INET, host.c_str(), address) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), address) == 1;
  gnutls_typed_vdata_st expected[2] = {};
  if (v4 || v6) {
    expected[0] = {GNUTLS_DT_IP_ADDRESS, address, v4 ? 4u : 16u};
  } else {
    expected[0] = {GNUTLS_DT_DNS_HOSTNAME,
                   reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str())), 0};
  }
  expected[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
                 reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  unsigned status = 0;
  const int r = gnutls_x509_trust_list_verify_crt2(authorities.get(), list.data(), unsigned(list.size()), expected, 2, 0,
                                                   &status, nullptr);
  if (r < 0) return std::string("the certificate check failed: ") + gnutls_strerror(r);
  if (status != 0) return status_text(status);
  return std::nullopt;
}

}  // namespace kestrova_app::net
