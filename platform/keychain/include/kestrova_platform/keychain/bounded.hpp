// Keychain calls that may never return, run where their caller can walk away from them.
//
// A synchronous libsecret call can block for good, whatever its cancellable says (a prompt
// that never completes, a service that stopped answering), and the engine calls the keychain
// while it holds its state lock. `bounded` runs such a call on a thread of its own and waits
// for it at most `bound`. Past the bound it requests stop on the call's token (the call ties
// its cancellable to it) and answers `kKeychainInteractionNotAllowed` at once; the call runs
// on unobserved, its answer is dropped, and a call that never ends costs only its thread.
//
//   auto read = bounded(kCallTimeout, [](std::stop_token stop) { ... return KeychainRead{}; });
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "kestrova_core/vault/keychain.hpp"

namespace kestrova_platform::keychain {

using BoundedCall = std::function<kestrova_core::vault::KeychainRead(std::stop_token)>;

// The call's answer when it came within `bound`; otherwise `kKeychainInteractionNotAllowed`.
// `kKeychainNotAvailable` when no thread could be started for it.
kestrova_core::vault::KeychainRead bounded(std::chrono::milliseconds bound, BoundedCall call);

}  // namespace kestrova_platform::keychain
