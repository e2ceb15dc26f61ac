/*
 * Registers the application on the session bus, trying again at once after a timeout, until the
 * given number of attempts is used up.
 */
#include "kestrova_shell/single_instance.hpp"

namespace kestrova_shell {

bool register_single_instance(GApplication* application, int attempts, GError** error) {
  for (int attempt = 1;; ++attempt) {
    GError* failure = nullptr;
    if (g_application_register(application, nullptr, &failure)) return true;
    // Other errors end the loop on their first occurrence; the caller then owns the error.
    if (attempt >= attempts || !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      g_propagate_error(error, failure);
      return false;
    }
    g_error_free(failure);
  }
}

}  // namespace kestrova_shell
