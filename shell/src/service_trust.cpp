#include "kestrova_shell/service_trust.hpp"

#include <memory>

#include "kestrova_app/config/url.hpp"
#include "kestrova_core/log.hpp"

namespace kestrova_shell {
namespace {

constexpr std::string_view kTarget = "kestrova_app::shell";
// The certificate a view was last allowed to retry its load with, and how often it did.
constexpr const char* kRetriedKey = "kestrova-service-trust-retried";
// A view's load is made again up to this many times for one certificate. More than once:
// WebKit hands the allowance to its network process apart from the load, and on a busy
// computer the retried load can get there first and fail the same way. Bounded, so a load
// can never go round in circles.
constexpr int kRetries = 3;
constexpr std::string_view kHttps = "https";
// The port of the identity the chain is checked for; only its host counts.
constexpr guint16 kHttpsPort = 443;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct Retries {
  Owned<GTlsCertificate> certificate;
  int count = 0;
};

void free_retries(gpointer retries) { delete static_cast<Retries*>(retries); }

// WebKit keeps allowed certificates by the address's host as written in it: an IPv6 literal
// stands between brackets there.
std::string host_as_written(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::optional<std::string> service_host(std::string_view address, std::string_view service_url) {
  const auto service = kestrova_app::config::parse_url(service_url);
  const auto failing = kestrova_app::config::parse_url(address);
  if (!service || !failing || service->scheme != kHttps || service->host.empty()) return std::nullopt;
  if (failing->scheme != kHttps || failing->has_userinfo || failing->host != service->host ||
      failing->port != service->port)
    return std::nullopt;
  return service->host;
}

kestrova_core::Result<GTlsCertificateFlags> verify_chain(GTlsCertificate* chain, const std::filesystem::path& ca_file,
                                                         const std::string& host) {
  GError* error = nullptr;
  Owned<GTlsDatabase> authorities(g_tls_file_database_new(ca_file.c_str(), &error));
  if (!authorities) {
    std::string text = "reading the service's CA file " + ca_file.string() + ": " + (error ? error->message : "");
    g_clear_error(&error);
    return kestrova_core::fail(std::move(text));
  }
  Owned<GSocketConnectable> identity(g_network_address_new(host.c_str(), kHttpsPort));
  const GTlsCertificateFlags flags = g_tls_database_verify_chain(
      authorities.get(), chain, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(), nullptr,
      G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  if (error) {
    std::string text = std::string("verifying the service's certificate: ") + error->message;
    g_clear_error(&error);
    return kestrova_core::fail(std::move(text));
  }
  return flags;
}

std::optional<std::string> host_to_allow(std::string_view address, GTlsCertificate* chain,
                                         std::string_view service_url, const std::filesystem::path& ca_file) {
  if (ca_file.empty() || !chain) return std::nullopt;
  auto host = service_host(address, service_url);
  if (!host) return std::nullopt;
  const auto verified = verify_chain(chain, ca_file, *host);
  if (!verified) {
    KLOG_WARN(kTarget, "the service's certificate could not be checked", {"error", verified.error().to_string()});
    return std::nullopt;
  }
  if (*verified != G_TLS_CERTIFICATE_NO_FLAGS) {
    KLOG_WARN(kTarget, "the service's certificate is not trusted", {"flags", int(*verified)});
    return std::nullopt;
  }
  return host;
}

ServiceTrust::ServiceTrust(std::string service_url, std::filesystem::path ca_file)
    : service_url_(std::move(service_url)), ca_file_(std::move(ca_file)) {}

void ServiceTrust::watch(WebKitWebView* view) {
  if (ca_file_.empty()) return;
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
}

gboolean ServiceTrust::on_tls_errors(WebKitWebView* view, gchar* address, GTlsCertificate* chain,
                                     GTlsCertificateFlags errors, gpointer self) {
  auto* trust = static_cast<ServiceTrust*>(self);
  const auto host = host_to_allow(address ? address : "", chain, trust->service_url_, trust->ca_file_);
  if (!host) return FALSE;
  // Counted per view and certificate: another view's load that was already on its way when
  // the certificate was allowed still gets its retries, and a certificate that keeps failing
  // in one view is given up.
  auto* retries = static_cast<Retries*>(g_object_get_data(G_OBJECT(view), kRetriedKey));
  if (!retries || !g_tls_certificate_is_same(retries->certificate.get(), chain)) {
    retries = new Retries{Owned<GTlsCertificate>(G_TLS_CERTIFICATE(g_object_ref(chain))), 0};
    g_object_set_data_full(G_OBJECT(view), kRetriedKey, retries, free_retries);
  }
  if (retries->count == kRetries) {
    KLOG_WARN(kTarget, "the service's certificate failed again after it was allowed", {"errors", int(errors)},
              {"retries", kRetries});
    return FALSE;
  }
  ++retries->count;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), chain,
                                                    host_as_written(*host).c_str());
  KLOG_INFO(kTarget, "the service's certificate is trusted through its CA file", {"host", *host},
            {"errors", int(errors)}, {"retry", retries->count});
  webkit_web_view_load_uri(view, address);
  return TRUE;
}

}  // namespace kestrova_shell
