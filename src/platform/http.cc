#include "platform/http.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/curl_api.h"
#include "platform/proxy.h"
#include "platform/quote.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "dev"
#endif

namespace tw::http {
namespace {

// Idle easy handles kept for later calls. Each handle holds the connections
// it has opened, so this also bounds the idle connections.
constexpr std::size_t kMaxIdleHandles = 4;

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// The method as it leads an error message: "Post", "Get", "Delete".
std::string methodTitle(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += lower(method.substr(1));
  return out;
}

// The URL with the password of its user information, if any, replaced by
// "***", so that messages never show it.
std::string redacted(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// Makes an errbuf or library text read like our own messages: lower case,
// no final full stop or line feed.
std::string tidy(std::string_view text) {
  text = trimSpace(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return lower(text);
}

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    result = curl::api() ? curl::api()->global_init(CURL_GLOBAL_DEFAULT) : CURLE_FAILED_INIT;
  });
  return result;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl::api()->slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl::api()->url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl::api()->free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl::api()->url_get(u, part, &raw, flags) != CURLUE_OK) return "";
  CurlString s(raw);
  return s ? std::string(s.get()) : std::string();
}

// The state of one exchange, shared with the transfer callbacks.
struct Exchange {
  const BodySink* onBody = nullptr;
  const HeadSink* onHead = nullptr;
  Response response;
  bool headDone = false;  // the final reply's head is complete
  std::exception_ptr thrown;
};

// Calls a sink, turning an exception into a stop that send rethrows.
template <class Sink, class Arg>
bool callSink(Exchange& x, const Sink& sink, const Arg& arg) {
  try {
    if (sink(arg)) return true;
    x.response.stopped = true;
  } catch (...) {
    x.thrown = std::current_exception();
  }
  return false;
}

int parseStatus(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int status = 0;
  std::size_t i = sp + 1;
  for (int digits = 0; digits < 3 && i < line.size(); ++digits, ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Receives the reply's head line by line: a status line starts a head, an
// empty line ends it. Interim 1xx heads are dropped; lines after the final
// head (trailers) are ignored.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x.headDone) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& r = x.response;

  if (line.starts_with("HTTP/")) {
    r.status = parseStatus(line);
    r.headers.clear();
  } else if (line.empty()) {
    if (r.status >= 100 && r.status < 200 && r.status != 101) return n;
    x.headDone = true;
    if (x.onHead && *x.onHead && !callSink(x, *x.onHead, r)) return 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    std::string& value = r.headers.back().value;
    value += ' ';
    value += trimSpace(line);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.push_back({std::string(trimSpace(line.substr(0, colon))),
                         std::string(trimSpace(line.substr(colon + 1)))});
  }
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (n == 0 || !x.onBody || !*x.onBody) return n;
  // Any count other than n makes the transfer fail at once.
  return callSink(x, *x.onBody, std::string_view(data, n)) ? n : 0;
}

bool isOsError(long os, int posix, [[maybe_unused]] long windows) {
#ifdef _WIN32
  return os == windows || os == posix;
#else
  return os == posix;
#endif
}

// The short description of a failed transfer.
std::string describe(CURLcode rc, CURL* h, const char* errbuf, const Exchange& x,
                     const std::string& host, bool proxied) {
  long os = 0;
  curl::api()->easy_getinfo(h, CURLINFO_OS_ERRNO, &os);
  std::string detail = tidy(errbuf && *errbuf ? errbuf : curl::api()->easy_strerror(rc));
  auto after = [&](std::string_view marker) {
    std::size_t at = detail.rfind(marker);
    return at == std::string::npos ? detail : detail.substr(at + marker.size());
  };

  // A proxy that refuses the tunnel to an https origin.
  if (proxied && detail.starts_with("connect tunnel failed")) return "proxyconnect: " + detail;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + host + ": no such host";
    case CURLE_COULDNT_CONNECT: {
      std::string reason;
      if (isOsError(os, ECONNREFUSED, 10061)) {
        reason = "connection refused";
      } else if (os != 0) {
        reason = tidy(std::system_category().message(static_cast<int>(os)));
      } else {
        reason = detail;
      }
      return proxied ? "proxyconnect: " + reason : reason;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return x.headDone ? "timeout exceeded while reading body"
                        : "timeout exceeded while awaiting headers";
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
      if (isOsError(os, ECONNRESET, 10054)) return "connection reset by peer";
      if (isOsError(os, EPIPE, 10058)) return "broken pipe";
      return x.headDone ? "unexpected EOF" : detail;
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed http response";
    case CURLE_PROXY:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect: " + detail;
    default:
      return detail;
  }
}

// A header line for curl: "Name: value", or "Name;" for an empty value
// ("Name:" alone would remove the header instead).
std::string headerLine(const Header& h) {
  if (h.value.empty()) return h.name + ";";
  return h.name + ": " + h.value;
}

}  // namespace

void Request::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.name, name)) return h.value;
  return std::nullopt;
}

std::string Response::mediaType() const {
  std::string value = header("Content-Type").value_or("");
  std::string_view v(value);
  v = trimSpace(v.substr(0, v.find(';')));
  return lower(v);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

struct Client::Impl {
  ProxyConfig proxies;
  ClientOptions options;
  // DNS answers and TLS sessions are shared by all handles of the client.
  // Connections are not: libcurl does not support one connection cache used
  // by several threads at once, so each handle keeps its own, and the most
  // recently used idle handle serves the next call.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // A handle with every option at its default, its connections kept.
  CURL* acquire() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl::api()->easy_init();
    // curl_easy_reset leaves the share attached, so this is set once.
    if (h && share) curl::api()->easy_setopt(h, CURLOPT_SHARE, share);
    return h;
  }

  void release(CURL* h) {
    curl::api()->easy_reset(h);
    {
      std::lock_guard guard(poolMutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl::api()->easy_cleanup(h);
  }
};

Client::Client(const Environment& env, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->proxies = ProxyConfig::fromEnvironment(env);
  impl_->options = options;
  if (globalInit() != CURLE_OK) return;
  impl_->share = curl::api()->share_init();
  if (!impl_->share) return;
  curl::api()->share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl::api()->share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl::api()->share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl::api()->share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl::api()->share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  for (CURL* h : impl_->idle) curl::api()->easy_cleanup(h);
  if (impl_->share) curl::api()->share_cleanup(impl_->share);
}

Result<Response> Client::send(const Request& request, const BodySink& onBody,
                              const HeadSink& onHead,
                              std::optional<Clock::time_point> deadline) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string shownURL = redacted(request.url);
  auto failure = [&](std::string reason) {
    return fail(methodTitle(method) + " " + quote(shownURL) + ": " + reason);
  };

  // The limit of this exchange: the client's timeout or what is left until
  // the deadline, whichever is shorter.
  long long limitMs = impl_->options.timeout.count() > 0 ? impl_->options.timeout.count() : 0;
  bool deadlineRules = false;
  if (deadline) {
    auto now = Clock::now();
    if (*deadline <= now) return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
    long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    if (limitMs == 0 || left < limitMs) {
      limitMs = left;
      deadlineRules = true;
    }
  }

  if (!isToken(method)) return failure("invalid method " + quote(method));
  for (const auto& h : request.headers) {
    if (!isToken(h.name)) return failure("invalid header field name " + quote(h.name));
    if (h.value.find_first_of("\r\n", 0) != std::string::npos ||
        h.value.find('\0') != std::string::npos)
      return failure("invalid header field value for " + quote(h.name));
  }

  std::string unavailable;
  if (!curl::api(&unavailable)) return failure(unavailable);
  std::unique_ptr<CURLU, UrlDeleter> url(curl::api()->url());
  if (!url) return failure("out of memory");
  // Any scheme parses, so that the check below words the refusal the same
  // whichever protocols this libcurl was built with (the Windows one knows
  // only http and https).
  if (CURLUcode uc = curl::api()->url_set(url.get(), CURLUPART_URL, request.url.c_str(),
                                          CURLU_NON_SUPPORT_SCHEME))
    return failure(tidy(curl::api()->url_strerror(uc)));
  const std::string scheme = lower(urlPart(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return failure("unsupported protocol scheme " + quote(scheme));
  const std::string host = urlPart(url.get(), CURLUPART_HOST);
  const std::string port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string proxy = proxyFor(impl_->proxies, scheme, host, port);

  if (globalInit() != CURLE_OK || !impl_->share) return failure("http client unavailable");
  CURL* h = impl_->acquire();
  if (!h) return failure("out of memory");

  // Caller headers go out as given; curl's own Accept, Content-Type and
  // Expect defaults are removed unless the caller sets those headers.
  curl_slist* raw = nullptr;
  auto has = [&](std::string_view name) {
    for (const auto& hd : request.headers)
      if (equalFold(hd.name, name)) return true;
    return false;
  };
  for (const auto& hd : request.headers) raw = curl::api()->slist_append(raw, headerLine(hd).c_str());
  for (const char* name : {"Accept", "Content-Type", "Expect"})
    if (!has(name)) raw = curl::api()->slist_append(raw, (std::string(name) + ":").c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  Exchange x;
  x.onBody = &onBody;
  x.onHead = &onHead;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl::api()->easy_setopt(h, CURLOPT_CURLU, url.get());
  curl::api()->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::api()->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl::api()->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl::api()->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 only: every exchange here is a single request on its own
  // connection, so multiplexing gains nothing, and one wire format keeps
  // interim replies, trailers and proxies behaving alike for http and https.
  curl::api()->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl::api()->easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl::api()->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::api()->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::api()->easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl::api()->easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // Trust the certificates of the Windows store, as the rest of the system
  // does.
  curl::api()->easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // The proxy is always set, so curl never consults the environment itself;
  // the empty NOPROXY keeps it from reading no_proxy as well.
  curl::api()->easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl::api()->easy_setopt(h, CURLOPT_NOPROXY, "");
  curl::api()->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl::api()->easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl::api()->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(limitMs, LONG_MAX)));
  curl::api()->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!has("User-Agent")) curl::api()->easy_setopt(h, CURLOPT_USERAGENT, "tarnwick/" TARNWICK_VERSION);

  const bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" ||
                         method == "PATCH";
  if (method == "HEAD") {
    curl::api()->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    curl::api()->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (sendsBody) {
      curl::api()->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl::api()->easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl::api()->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl::api()->easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl::api()->easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl::api()->easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl::api()->easy_setopt(h, CURLOPT_WRITEDATA, &x);

  CURLcode rc = curl::api()->easy_perform(h);
  const bool deadlinePassed = rc == CURLE_OPERATION_TIMEDOUT && deadlineRules;
  std::string reason;
  if (rc != CURLE_OK && !deadlinePassed) reason = describe(rc, h, errbuf, x, host, !proxy.empty());
  if (rc == CURLE_OK && x.response.status == 0) {
    long code = 0;
    curl::api()->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    x.response.status = static_cast<int>(code);
  }
  impl_->release(h);

  if (x.thrown) std::rethrow_exception(x.thrown);
  if (x.response.stopped || rc == CURLE_OK) return std::move(x.response);
  if (deadlinePassed) return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return failure(reason);
}

}  // namespace tw::http
