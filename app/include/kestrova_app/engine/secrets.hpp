// The device's credentials: its identity with the service and, while it is paired, its session.
//
// `Secrets` lives in memory inside the engine (under its state lock) and, as compact JSON, in
// the keychain vault. It holds the device id and key, the optional `Session` and the table of
// idempotency keys of requests whose outcome is still open (`pending`, by request fingerprint).
//
//   Secrets secrets = new_identity();
//   std::string text = secrets_json(secrets);        // what the vault stores
//   auto back = read_secrets(text);                  // strict: repeated or wrongly typed
//                                                    // members are errors
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrova_core/error.hpp"
#include "kestrova_core/json.hpp"

namespace kestrova_app::engine {

// The member's record as the service sent it (`id`, `username`, `displayName`, `birthDate`,
// `memberKind`, `role`, `sessionScope`, `acceptance`…). The engine never interprets it; it
// may be null.
using UserRecord = kestrova_core::json::Value;

// The service session.
struct Session {
  // Bearer token of signed-in requests.
  std::string access;
  // Buys a new access token.
  std::string refresh;
  // The member's record; null when the service sent none.
  UserRecord user;
  // The access token's expiry, an RFC 3339 text kept as the service sent it.
  std::string access_expires_at;

  friend bool operator==(const Session& a, const Session& b);
};

// The table never grows past this many entries: adding to a full one empties it first.
inline constexpr std::size_t kPendingLimit = 64;

struct Secrets {
  // Version-4 UUID text, made once.
  std::string device_id;
  // 32 random bytes in URL-safe Base64 without padding (43 characters).
  std::string device_key;
  // Present exactly while the device is paired.
  std::optional<Session> session;
  // Request fingerprint → idempotency key, for requests whose outcome is still open.
  std::unordered_map<std::string, std::string> pending;
};

// A fresh version-4 UUID text (device id, idempotency keys).
std::string random_id();

// A fresh device key: 32 random bytes, URL-safe Base64, no padding.
std::string random_device_key();

// A new device identity: random id and key, no session, no pending keys.
Secrets new_identity();

// The compact JSON text of the record, members in declaration order
// (deviceId, deviceKey, session, pending).
std::string secrets_json(const Secrets& secrets);

// The JSON object of a session (access, refresh, user, accessExpiresAt).
kestrova_core::json::Value session_value(const Session& session);

// Reads a stored text. Unknown members are skipped; a repeated member, a missing required
// member (`deviceId`, `deviceKey`; in a session all four) or a value of the wrong kind fails
// with a text naming it. An absent or null `session` is none, an absent `pending` empty.
kestrova_core::Result<Secrets> read_secrets(std::string_view text);

// The idempotency key for `fingerprint` when one is stored.
std::optional<std::string> pending_key(const Secrets& secrets, const std::string& fingerprint);

// Stores a new key for `fingerprint`, emptying a full table (kPendingLimit entries) first.
void add_pending_key(Secrets& secrets, const std::string& fingerprint, std::string key);

}  // namespace kestrova_app::engine
