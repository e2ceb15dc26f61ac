// The keychain on Linux: the Secret Service (gnome-keyring, KeePassXC …) through libsecret.
//
// Items are stored under a schema of our own with the attributes "service" and "account",
// binary-safe, in the default collection. No call ever asks the user anything: while the
// default collection (or the item) is locked, calls answer `kKeychainInteractionNotAllowed`
// without starting an unlock prompt. Every call runs through `bounded`, so a service that does
// not answer, or a libsecret call that never returns, makes the caller give up with
// `kKeychainInteractionNotAllowed` after the time-out instead of hanging it. Without a session
// bus or a Secret Service, calls answer `kKeychainNotAvailable`. There is no fallback to a
// plain file.
#pragma once

#include <chrono>
#include <memory>

#include "kestrova_core/vault/keychain.hpp"

namespace kestrova_platform::keychain {

// How long one keychain operation may take before its caller gives up on it.
inline constexpr std::chrono::milliseconds kCallTimeout{10'000};

// A keychain backed by the Secret Service of the session bus.
std::shared_ptr<kestrova_core::vault::Keychain> secret_service(
    std::chrono::milliseconds timeout = kCallTimeout);

}  // namespace kestrova_platform::keychain
