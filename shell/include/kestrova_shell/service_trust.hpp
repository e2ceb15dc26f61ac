// The service's own certificate authority in the panel's web views.
//
// The engine trusts an extra CA file for the service (a setting of the build; the probe's
// runs name the service double's) beside the system store. WebKit knows only the system
// store, so a page of the service signed by that CA (the captcha window's challenge page)
// would never load. `ServiceTrust` closes that gap for the service's host and nothing else:
// when a load fails with TLS errors, and only when the failing address is on the service's
// origin (https, the same host and the same port), the chain the server presented is verified
// against the certificates of the CA file alone, for the service's host as a TLS server. A
// chain that passes is allowed for that host in the panel's web context and the load is made
// again; every other failure keeps WebKit's refusal. No TLS error is ignored wholesale, no
// other host is touched, and with no CA file nothing is watched at all.
//
//   ServiceTrust trust(engine.base_url(), engine.ca_file());   // lives as long as the views
//   trust.watch(view);                                          // every view of the context
//
// Main thread only.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_core/error.hpp"

namespace kestrova_shell {

// The host whose certificate a failed load of `address` may be checked for: the service's
// host when `address` is on the origin of `service_url` (scheme https, no user name, the same
// host and the same port, a written default port counting as none); nullopt otherwise.
std::optional<std::string> service_host(std::string_view address, std::string_view service_url);

// Verifies `chain` (the presented certificate with its issuers) against the certificates in
// `ca_file` alone, as a TLS server for `host`: G_TLS_CERTIFICATE_NO_FLAGS when it is trusted,
// else what is wrong with it. An error when the CA file cannot be read.
kestrova_core::Result<GTlsCertificateFlags> verify_chain(GTlsCertificate* chain, const std::filesystem::path& ca_file,
                                                         const std::string& host);

// The host to allow `chain` for after a load of `address` failed with TLS errors: the
// service's host when the address is on its origin and the chain verifies against `ca_file`
// for it; nullopt for any other address, a chain that does not verify, an unreadable CA file
// or an empty CA setting.
std::optional<std::string> host_to_allow(std::string_view address, GTlsCertificate* chain,
                                         std::string_view service_url, const std::filesystem::path& ca_file);

class ServiceTrust {
 public:
  ServiceTrust(std::string service_url, std::filesystem::path ca_file);
  ServiceTrust(const ServiceTrust&) = delete;
  ServiceTrust& operator=(const ServiceTrust&) = delete;

  // Handles the TLS failures of `view`'s loads as above; nothing when there is no CA file.
  // The object must outlive the view.
  void watch(WebKitWebView* view);

 private:
  static gboolean on_tls_errors(WebKitWebView* view, gchar* address, GTlsCertificate* chain,
                                GTlsCertificateFlags errors, gpointer self);

  std::string service_url_;
  std::filesystem::path ca_file_;
};

}  // namespace kestrova_shell
