#include "net/curl_errors.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "net/curl_client_system.h"
#include "net/http_trace.h"
#include "net/url.h"
#include "text/ascii.h"

namespace tw::http::errors {

using ascii::lower;

std::string tidy(std::string_view text) {
  text = ascii::trim(text, ascii::kSpaces);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return lower(text);
}

std::string optionFailure(const char* option, CURLcode rc) {
  std::string out = "http client: option ";
  out += option;
  if (rc == CURLE_UNKNOWN_OPTION || rc == CURLE_NOT_BUILT_IN) return out + " not supported by libcurl";
  return out + ": " + tidy(curl_easy_strerror(rc));
}

namespace {

// A connection that could not be made, to the origin or to the proxy.
std::string connectFailure(long os, const std::string& detail, const std::string& host,
                           bool proxied) {
  std::string reason;
  if (sys::isOSError(os, ECONNREFUSED, 10061)) {
    reason = "connection refused";
  } else if (os != 0) {
    reason = tidy(std::system_category().message(static_cast<int>(os)));
  } else {
    reason = detail;
  }
  // libcurl names the host it failed to reach: the proxy unless the
  // no-proxy list sent the request direct.
  std::string target(host);
  if (target.size() >= 2 && target.front() == '[') target = target.substr(1, target.size() - 2);
  bool direct = detail.starts_with("failed to connect to " + lower(target) + " port ");
  return proxied && !direct ? "proxyconnect: " + reason : reason;
}

// A host as libcurl names it: without brackets, in lower case.
std::string comparableHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return lower(host);
}

// detail with the host libcurl names after one of its openings ("could not
// resolve proxy: HOST", "failed to connect to HOST port ...") replaced by
// "***" unless it is the origin's or the proxy URL's own (the one after
// its last "@"). A proxy URL with "/" or "@" inside its user information
// is split by libcurl elsewhere, and the host it names is then a piece of
// what is never shown.
std::string withProxyHostHidden(std::string detail, const std::string& origin,
                                std::string_view proxy) {
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos) return detail;
  std::string_view authority = proxy.substr(at + 1);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::string own = comparableHost(url::hostname(authority));
  for (std::string_view opening : {"could not resolve proxy: ", "failed to connect to "}) {
    if (!detail.starts_with(opening)) continue;
    const std::size_t end = std::min(detail.find(' ', opening.size()), detail.size());
    const std::string named = comparableHost(std::string_view(detail).substr(opening.size(), end - opening.size()));
    if (named != own && named != comparableHost(origin))
      detail.replace(opening.size(), end - opening.size(), "***");
  }
  return detail;
}

// The description of a failure without regard to secrets in the proxy URL.
std::string describeAsIs(CURLcode rc, CURL* h, const char* errbuf, bool headDone,
                         const std::string& host, std::string_view proxy) {
  const bool proxied = !proxy.empty();
  long os = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os);
  std::string detail = tidy(errbuf && *errbuf ? errbuf : curl_easy_strerror(rc));
  if (proxied) detail = withProxyHostHidden(std::move(detail), host, proxy);
  auto after = [&](std::string_view marker) {
    std::size_t at = detail.rfind(marker);
    return at == std::string::npos ? detail : detail.substr(at + marker.size());
  };

  // A proxy that refuses the tunnel to an https origin.
  if (proxied && detail.starts_with("connect tunnel failed")) return "proxyconnect: " + detail;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return connectFailure(os, detail, host, proxied);
    case CURLE_OPERATION_TIMEDOUT:
      return headDone ? kReadTimeout : "timeout exceeded while awaiting headers";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + after("problem: ");
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failed: " + after("::");
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return "tls: " + detail;
    case CURLE_GOT_NOTHING:
      return "server closed the connection without a reply";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (sys::isOSError(os, ECONNRESET, 10054)) return "connection reset by peer";
      if (sys::isOSError(os, EPIPE, 10058)) return "broken pipe";
      return headDone ? "unexpected EOF" : detail;
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed http response";
    case CURLE_PROXY:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect: " + detail;
    default:
      return detail;
  }
}

}  // namespace

std::string describe(CURLcode rc, CURL* h, const char* errbuf, bool headDone,
                     const std::string& host, std::string_view proxy) {
  const std::string message = describeAsIs(rc, h, errbuf, headDone, host, proxy);
  return proxy.empty() ? message : trace::maskPasswordIn(message, proxy, "***");
}

}  // namespace tw::http::errors
