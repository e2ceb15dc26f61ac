/*
 * Makes a device's identity and turns it, with its session and pending keys, into JSON text and
 * back. new_identity fills a Secrets with a fresh id and key; secrets_json writes one out and
 * read_secrets rebuilds it, so the member names in the two must stay the same. Reading stops at
 * the first problem and hands back that error, never a half-filled Secrets. The pending map goes
 * through pending_key and add_pending_key, which change memory only: a caller that wants a new key
 * kept must write the JSON out again.
 */
#include "kestrova_app/engine/secrets.hpp"

#include <array>
#include <initializer_list>

#include "kestrova_core/random.hpp"

namespace kestrova_app::engine {
namespace json = kestrova_core::json;
using kestrova_core::fail;
using kestrova_core::Result;

namespace {

constexpr std::size_t kDeviceKeyBytes = 32;

// Encodes without '=' padding, so the length is the byte count times 4/3, rounded up: 32 bytes
// make 43 characters, 40 from the ten full groups of three and 3 from the two bytes left.
std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and two bytes give three; the bits missing from the last
    // character stay zero.
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Reads the required text members named by `keys` into `out`, in order; the first failure.
Result<void> read_texts(const json::Value& object, std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  // Texts read before a failure stay in their targets, so callers read into a local object and
  // drop it on error.
  for (const auto& [key, out] : keys) {
    auto text = json::required<std::string>(object, key);
    if (!text) return std::unexpected(std::move(text).error());
    *out = std::move(*text);
  }
  return {};
}

Result<Session> read_session(const json::Value& value) {
  if (!value.is_object()) return fail("member \"session\": expected an object");
  Session session;
  auto texts = read_texts(value, {{"access", &session.access},
                                  {"refresh", &session.refresh},
                                  {"accessExpiresAt", &session.access_expires_at}});
  if (!texts) return std::unexpected(std::move(texts).error());
  // `user` must be present, but may be null.
  auto user = value.find("user");
  if (user == value.end()) return fail("member \"user\" is missing");
  session.user = *user;
  return session;
}

}  // namespace

// `user` is a JSON value of any shape, so it is compared by the JSON helper rather than as text.
bool operator==(const Session& a, const Session& b) {
  return a.access == b.access && a.refresh == b.refresh && a.access_expires_at == b.access_expires_at &&
         json::strict_equal(a.user, b.user);
}

std::string random_id() { return kestrova_core::uuid_v4(); }

std::string random_device_key() { return base64url(kestrova_core::random_array<kDeviceKeyBytes>()); }

Secrets new_identity() {
  Secrets secrets;
  secrets.device_id = random_id();
  secrets.device_key = random_device_key();
  return secrets;
}

json::Value session_value(const Session& session) {
  json::Value value = json::Value::object();
  value["access"] = session.access;
  value["refresh"] = session.refresh;
  value["user"] = session.user;
  value["accessExpiresAt"] = session.access_expires_at;
  return value;
}

std::string secrets_json(const Secrets& secrets) {
  json::Value value = json::Value::object();
  value["deviceId"] = secrets.device_id;
  value["deviceKey"] = secrets.device_key;
  // A missing session is written as null; read_secrets takes null and an absent member alike as no
  // session.
  value["session"] = secrets.session ? session_value(*secrets.session) : json::Value();
  json::Value pending = json::Value::object();
  // The object is made even when nothing is pending, so the member is then {} and not null, which
  // read_secrets would refuse.
  for (const auto& [fingerprint, key] : secrets.pending) pending[fingerprint] = key;
  value["pending"] = std::move(pending);
  return json::dump(value);
}

Result<Secrets> read_secrets(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const json::Value& value = *parsed;
  if (!value.is_object()) return fail("expected an object");
  Secrets secrets;
  auto texts = read_texts(value, {{"deviceId", &secrets.device_id}, {"deviceKey", &secrets.device_key}});
  if (!texts) return std::unexpected(std::move(texts).error());
  // Only absent or null means no session. A session that is there but malformed fails the whole
  // read instead of being dropped.
  if (auto session = value.find("session"); session != value.end() && !session->is_null()) {
    auto read = read_session(*session);
    if (!read) return std::unexpected(std::move(read).error());
    secrets.session = std::move(*read);
  }
  // Text without this member still reads, with an empty map; null is not accepted here, unlike for
  // the session.
  if (auto pending = value.find("pending"); pending != value.end()) {
    if (!pending->is_object()) return fail("member \"pending\": expected an object");
    for (const auto& [fingerprint, entry] : pending->items()) {
      if (!entry.is_string()) return fail("member \"pending\": expected texts");
      secrets.pending.emplace(fingerprint, entry.get<std::string>());
    }
  }
  return secrets;
}

// Returns a copy of the key, so the result stays good after add_pending_key empties the map.
std::optional<std::string> pending_key(const Secrets& secrets, const std::string& fingerprint) {
  auto found = secrets.pending.find(fingerprint);
  if (found == secrets.pending.end()) return std::nullopt;
  return found->second;
}

void add_pending_key(Secrets& secrets, const std::string& fingerprint, std::string key) {
  // At the limit the whole map is emptied, not just one entry, so the new key is then the only one
  // left. Below it, a key for a known fingerprint replaces the old one.
  if (secrets.pending.size() >= kPendingLimit) secrets.pending.clear();
  secrets.pending[fingerprint] = std::move(key);
}

}  // namespace kestrova_app::engine
