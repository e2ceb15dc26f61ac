// kestrova-pair-device: pairs this computer through the engine's own code, as the pairing
// screen does, so an end-to-end run can start the program already paired.
//
//   kestrova-pair-device BASE_URL CA_FILE CODE
//
// The engine keeps the session in the login keyring of the session bus, where the program
// finds it at its next start. Exit status 0 when paired; 1 with the reason on standard error.
#include <chrono>
#include <cstdio>
#include <string>

#include "kestrova_app/engine/engine.hpp"
#include "kestrova_platform/keychain/secret_service.hpp"
#include "kestrova_platform/os/facts.hpp"

namespace {

namespace engine = kestrova_app::engine;

// The service double takes any well-formed challenge token.
constexpr std::string_view kCaptchaToken = "end-to-end-challenge-token";
// How long a keyring call may take: the program's own bound is for a keyring that never
// answers, and a run under a sanitizer on a busy machine has taken longer than that to set up
// its first call.
constexpr std::chrono::seconds kKeyringWait{60};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kestrova-pair-device BASE_URL CA_FILE CODE\n", stderr);
    return 2;
  }
  engine::Settings settings = engine::built_in_settings(
      engine::System{kestrova_platform::keychain::secret_service(kKeyringWait), [] { return kestrova_platform::os::device_facts(); }});
  settings.base_url = argv[1];
  settings.ca_file = argv[2];
  settings.no_proxy = true;
  auto made = engine::Engine::create(std::move(settings));
  if (!made) {
    std::fprintf(stderr, "kestrova-pair-device: %s\n", made.error().to_string().c_str());
    return 1;
  }
  auto paired = (*made)->pair(argv[3], kCaptchaToken);
  if (!paired) {
    std::fprintf(stderr, "kestrova-pair-device: pairing failed: %s\n", paired.error().message.c_str());
    return 1;
  }
  return 0;
}
