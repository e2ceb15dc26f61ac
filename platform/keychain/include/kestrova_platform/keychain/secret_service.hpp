// The keychain on Linux: the Secret Service (gnome-keyring, KeePassXC …) through libsecret.
//
// Items are stored under a schema of our own with the attributes "service" and "account",
// binary-safe, in the default collection. Every call is bounded in time: a keyring that is
// locked and would show an unlock prompt, or a service that does not answer, makes the call
// give up with `kKeychainInteractionNotAllowed` instead of hanging its caller. Without a
// session bus or a Secret Service, calls answer `kKeychainNotAvailable`. There is no fallback
// to a plain file.
#pragma once

#include <chrono>
#include <memory>

#include "kestrova_core/vault/keychain.hpp"

namespace kestrova_platform::keychain {

// How long one keychain operation may take before it is cancelled.
inline constexpr std::chrono::milliseconds kCallTimeout{10'000};

// A keychain backed by the Secret Service of the session bus.
std::shared_ptr<kestrova_core::vault::Keychain> secret_service(
    std::chrono::milliseconds timeout = kCallTimeout);

}  // namespace kestrova_platform::keychain
