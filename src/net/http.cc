#include "net/http.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include <chrono>
#include "net/http_trace.h"
#include "net/idna.h"
#include "net/proxy.h"
#include "text/ascii.h"
#include "text/quote.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "dev"
#endif

namespace tw::http {
namespace {

// Idle easy handles kept for later calls. Each handle holds the connections
// it has opened, so this also bounds the idle connections.
constexpr std::size_t kMaxIdleHandles = 4;

// How long a stopped exchange may go on reading the rest of its reply, so
// that its connection can serve the next call: only what is already at hand,
// never a stream the server keeps open.
constexpr std::chrono::milliseconds kDrainGrace{2};

// How often an exchange that an interrupt may end looks at it while it
// waits for the network.
constexpr int kInterruptCheck = 50;

using ascii::equalFold;
using ascii::isToken;
using ascii::lower;

// The method as it leads an error message: "Post", "Get", "Delete".
std::string methodTitle(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += lower(method.substr(1));
  return out;
}

// The URL with the password of its user information, if any, replaced by
// "***", so that messages never show it.
std::string redacted(std::string_view url) { return trace::maskPassword(url, "***"); }

constexpr const char* kReadTimeout = "timeout exceeded while reading body";

// Makes an errbuf or library text read like our own messages: lower case,
// no final full stop or line feed.
std::string tidy(std::string_view text) {
  text = ascii::trim(text, ascii::kSpaces);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return lower(text);
}

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  return result;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return "";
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
  std::size_t received = 0;  // body bytes, those after a stop included
  std::string* traced = nullptr;  // collects the body for the trace
  std::string_view upload;  // the request body
  std::size_t uploaded = 0;  // of it, the bytes handed to libcurl
  bool repeatable = true;  // the request may be sent again
  bool resendRefused = false;  // libcurl wanted to send it again
  const Interrupt* interrupt = nullptr;
  bool interrupted = false;  // the exchange ended at an interrupt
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
  if (x.headDone || x.response.stopped) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& r = x.response;

  if (line.starts_with("HTTP/")) {
    r.status = parseStatus(line);
    r.headers.clear();
  } else if (line.empty()) {
    if (r.status >= 100 && r.status < 200 && r.status != 101) return n;
    x.headDone = true;
    // A stop leaves the transfer running, so that the rest of a reply
    // already at hand can be read and its connection kept.
    if (x.onHead && *x.onHead && !callSink(x, *x.onHead, r) && x.thrown) return 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    std::string& value = r.headers.back().value;
    value += ' ';
    value += ascii::trim(line, ascii::kSpaces);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.push_back({std::string(ascii::trim(line.substr(0, colon), ascii::kSpaces)),
                         std::string(ascii::trim(line.substr(colon + 1), ascii::kSpaces))});
  }
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  x.received += n;
  if (x.traced && x.traced->size() < trace::kBodyLimit)
    x.traced->append(data, std::min(n, trace::kBodyLimit - x.traced->size()));
  // After a stop the rest is read and dropped.
  if (n == 0 || x.response.stopped || !x.onBody || !*x.onBody) return n;
  // Any count other than n makes the transfer fail at once.
  if (!callSink(x, *x.onBody, std::string_view(data, n)) && x.thrown) return 0;
  return n;
}

// Hands libcurl the next piece of the request body.
size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = std::min(size * count, x.upload.size() - x.uploaded);
  std::memcpy(buffer, x.upload.data() + x.uploaded, n);
  x.uploaded += n;
  return n;
}

// libcurl rewinds the body only to send the request again, on a new
// connection after a reused one closed before any reply: refused for a
// request that must not be carried out twice, which then fails instead.
int onRewind(void* user, curl_off_t offset, int origin) {
  auto& x = *static_cast<Exchange*>(user);
  if (!x.repeatable) {
    x.resendRefused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > x.upload.size())
    return CURL_SEEKFUNC_CANTSEEK;
  x.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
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
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os);
  std::string detail = tidy(errbuf && *errbuf ? errbuf : curl_easy_strerror(rc));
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
      // libcurl names the host it failed to reach: the proxy unless the
      // no-proxy list sent the request direct.
      std::string target(host);
      if (target.size() >= 2 && target.front() == '[') target = target.substr(1, target.size() - 2);
      bool direct = detail.starts_with("failed to connect to " + lower(target) + " port ");
      return proxied && !direct ? "proxyconnect: " + reason : reason;
    }
    case CURLE_OPERATION_TIMEDOUT:
      return x.headDone ? kReadTimeout : "timeout exceeded while awaiting headers";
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
  v = ascii::trim(v.substr(0, v.find(';')), ascii::kSpaces);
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

namespace {

// Sets libcurl options on one handle and keeps the first failure, so that
// an option this libcurl lacks fails the request instead of being ignored.
// TW_SETOPT keeps libcurl's compile-time checks of the value's type.
struct Options {
  CURL* h;
  CURLcode rc = CURLE_OK;
  const char* failed = nullptr;

  void check(CURLcode result, const char* name) {
    if (result != CURLE_OK && rc == CURLE_OK) {
      rc = result;
      failed = name;
    }
  }
  // The failure as a reason, or the empty text.
  std::string reason() const {
    if (rc == CURLE_OK) return "";
    std::string out = "http client: option ";
    out += failed;
    if (rc == CURLE_UNKNOWN_OPTION || rc == CURLE_NOT_BUILT_IN) return out + " not supported by libcurl";
    return out + ": " + tidy(curl_easy_strerror(rc));
  }
};
#define TW_SETOPT(opts, option, value) (opts).check(curl_easy_setopt((opts).h, option, value), #option)

// The certificates TLS peers (the origin, and a proxy reached over https)
// are verified against.
struct Trust {
  std::string bundle;  // SSL_CERT_FILE
  std::string folder;  // SSL_CERT_DIR
};

#ifdef _WIN32
// The certificates of the Windows store, as the rest of the system trusts
// (company authorities included); SSL_CERT_FILE and SSL_CERT_DIR are not
// read.
Trust trustFrom(const Environment&) { return {}; }

void setTrust(Options& o, const Trust&) {
  TW_SETOPT(o, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}
#else
// SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL's own tools read them: each,
// when set and not empty, replaces the system's bundle or folder; the other
// stays the system's.
Trust trustFrom(const Environment& env) {
  return {env.value("SSL_CERT_FILE"), env.value("SSL_CERT_DIR")};
}

void setTrust(Options& o, const Trust& trust) {
  if (!trust.bundle.empty()) {
    TW_SETOPT(o, CURLOPT_CAINFO, trust.bundle.c_str());
    TW_SETOPT(o, CURLOPT_PROXY_CAINFO, trust.bundle.c_str());
  }
  if (!trust.folder.empty()) {
    TW_SETOPT(o, CURLOPT_CAPATH, trust.folder.c_str());
    TW_SETOPT(o, CURLOPT_PROXY_CAPATH, trust.folder.c_str());
  }
}
#endif

// A request that passed validation, with its URL parsed.
struct Prepared {
  std::string method;
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::string scheme, host, port;
  long long limitMs = 0;       // 0: no limit
  bool deadlineRules = false;  // the limit is the caller's deadline
};

// A pooled transfer: an easy handle driven by a multi handle of its own,
// which keeps the connections the handle has used.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

}  // namespace

struct Client::Impl {
  ProxyConfig proxies;
  Trust trust;
  ClientOptions options;
  int traceLevel = 0;  // 0 when there is no trace stream
  // DNS answers and TLS sessions are shared by all handles of the client.
  // Connections are not: libcurl does not support one connection cache used
  // by several threads at once, so each slot keeps its own, and the most
  // recently released idle slot serves the next call.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<Slot> idle;
  std::mutex traceMutex;
  const Secrets none;  // when the options name no secrets
  const Secrets& secrets() const { return options.secrets ? *options.secrets : none; }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // A slot whose handle has every option at its default, its connections
  // kept; the most recently released first.
  std::optional<Slot> acquire() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    Slot s{curl_easy_init(), curl_multi_init()};
    if (!s.easy || !s.multi || curl_easy_setopt(s.easy, CURLOPT_SHARE, share) != CURLE_OK) {
      destroy(s);
      return std::nullopt;
    }
    // curl_easy_reset leaves the share attached, so this is set once.
    return s;
  }

  void release(Slot s) {
    curl_easy_reset(s.easy);
    {
      std::lock_guard guard(poolMutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(s);
        return;
      }
    }
    destroy(s);
  }

  static void destroy(Slot s) {
    if (s.multi) curl_multi_cleanup(s.multi);
    if (s.easy) curl_easy_cleanup(s.easy);
  }

  void trace(const std::string& lines) {
    if (traceLevel == 0 || lines.empty()) return;
    std::lock_guard guard(traceMutex);
    (void)options.trace->write(lines);
  }

  Result<Prepared> validate(const Request& request, const std::string& method,
                            std::optional<Clock::time_point> deadline) const;
  curl_slist* headerList(const Request& request) const;
  std::string setOptions(CURL* h, const Request& request, const Prepared& p, curl_slist* headers,
                         Exchange& x, char* errbuf) const;
  CURLcode perform(const Slot& s, Exchange& x) const;
};

Client::Client(const Environment& env, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->proxies = ProxyConfig::fromEnvironment(env);
  impl_->trust = trustFrom(env);
  impl_->options = options;
  if (options.trace) impl_->traceLevel = trace::level(env);
  if (globalInit() != CURLE_OK) return;
  impl_->share = curl_share_init();
  if (!impl_->share) return;
  bool ok = curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get()) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    // Sends then fail with "http client unavailable".
    curl_share_cleanup(impl_->share);
    impl_->share = nullptr;
  }
}

Client::~Client() {
  for (Slot s : impl_->idle) Impl::destroy(s);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

// Checks what can be checked before anything is sent: the time left, the
// method, the header fields and the URL.
Result<Prepared> Client::Impl::validate(const Request& request, const std::string& method,
                                        std::optional<Clock::time_point> deadline) const {
  Prepared p;
  p.method = method;
  // The limit of this exchange: the client's timeout or what is left until
  // the deadline, whichever is shorter.
  p.limitMs = options.timeout.count() > 0 ? options.timeout.count() : 0;
  if (deadline) {
    auto now = Clock::now();
    if (*deadline <= now) return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
    long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    if (p.limitMs == 0 || left < p.limitMs) {
      p.limitMs = left;
      p.deadlineRules = true;
    }
  }

  if (!isToken(method)) return fail("invalid method " + quote(method));
  for (const auto& h : request.headers) {
    if (!isToken(h.name)) return fail("invalid header field name " + quote(h.name));
    if (h.value.find_first_of("\r\n", 0) != std::string::npos ||
        h.value.find('\0') != std::string::npos)
      return fail("invalid header field value for " + quote(h.name));
  }

  p.url.reset(curl_url());
  if (!p.url) return fail("out of memory");
  // Any scheme parses, so that the check below words the refusal the same
  // whichever protocols this libcurl was built with (the Windows one knows
  // only http and https).
  if (CURLUcode uc = curl_url_set(p.url.get(), CURLUPART_URL, request.url.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME))
    return fail(tidy(curl_url_strerror(uc)));
  p.scheme = lower(urlPart(p.url.get(), CURLUPART_SCHEME));
  if (p.scheme != "http" && p.scheme != "https")
    return fail("unsupported protocol scheme " + quote(p.scheme));
  p.host = urlPart(p.url.get(), CURLUPART_HOST);
  // libcurl converts a host name with letters outside ASCII itself only
  // when the locale's encoding is UTF-8 (which a program that never sets
  // its locale does not have); so it is given the ASCII form.
  if (!idna::isASCII(p.host)) {
    auto ascii = idna::toASCII(p.host);
    if (!ascii) return std::unexpected(std::move(ascii.error()));
    if (CURLUcode uc = curl_url_set(p.url.get(), CURLUPART_HOST, ascii->c_str(), 0))
      return fail(tidy(curl_url_strerror(uc)));
    p.host = std::move(*ascii);
  }
  p.port = urlPart(p.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

// The header list for curl: the caller's headers as given, and curl's own
// Accept, Content-Type and Expect defaults removed unless the caller sets
// those headers. nullptr when memory runs out.
curl_slist* Client::Impl::headerList(const Request& request) const {
  auto has = [&](std::string_view name) {
    for (const auto& hd : request.headers)
      if (equalFold(hd.name, name)) return true;
    return false;
  };
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      list = nullptr;
      return false;
    }
    list = grown;
    return true;
  };
  for (const auto& hd : request.headers)
    if (!append(headerLine(hd))) return nullptr;
  for (const char* name : {"Accept", "Content-Type", "Expect"})
    if (!has(name) && !append(std::string(name) + ":")) return nullptr;
  return list;
}

// Sets every option of the exchange; returns the reason an option failed,
// or the empty text.
std::string Client::Impl::setOptions(CURL* h, const Request& request, const Prepared& p,
                                     curl_slist* headers, Exchange& x, char* errbuf) const {
  Options o{h};
  TW_SETOPT(o, CURLOPT_CURLU, p.url.get());
  TW_SETOPT(o, CURLOPT_PROTOCOLS_STR, "http,https");
  TW_SETOPT(o, CURLOPT_NOSIGNAL, 1L);
  TW_SETOPT(o, CURLOPT_ERRORBUFFER, errbuf);
  TW_SETOPT(o, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 only: every exchange here is a single request on its own
  // connection, so multiplexing gains nothing, and one wire format keeps
  // interim replies, trailers and proxies behaving alike for http and https.
  TW_SETOPT(o, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  TW_SETOPT(o, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  TW_SETOPT(o, CURLOPT_SSL_VERIFYPEER, 1L);
  TW_SETOPT(o, CURLOPT_SSL_VERIFYHOST, 2L);
  TW_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  TW_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  setTrust(o, trust);
  // The proxy is always set, so curl never reads the process environment
  // itself; the no-proxy list always holds the loopback rule, so curl never
  // reads no_proxy either.
  const std::string proxy = proxyFor(proxies, p.scheme, p.host);
  const std::string noProxy = noProxyFor(proxies, p.port);
  TW_SETOPT(o, CURLOPT_PROXY, proxy.c_str());
  TW_SETOPT(o, CURLOPT_NOPROXY, noProxy.c_str());
  TW_SETOPT(o, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TW_SETOPT(o, CURLOPT_TCP_KEEPALIVE, 1L);
  TW_SETOPT(o, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(p.limitMs, LONG_MAX)));
  TW_SETOPT(o, CURLOPT_HTTPHEADER, headers);
  bool ownAgent = std::any_of(request.headers.begin(), request.headers.end(),
                              [](const Header& hd) { return equalFold(hd.name, "User-Agent"); });
  if (!ownAgent) TW_SETOPT(o, CURLOPT_USERAGENT, "tarnwick/" TARNWICK_VERSION);

  const std::string& method = p.method;
  const bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" ||
                         method == "PATCH";
  if (method == "HEAD") {
    TW_SETOPT(o, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    TW_SETOPT(o, CURLOPT_HTTPGET, 1L);
  } else {
    if (sendsBody) {
      // The body goes to libcurl through a callback rather than as one
      // block, so that whether it may be sent a second time is decided
      // here (onRewind).
      x.upload = request.body;
      x.repeatable = request.repeatable;
      TW_SETOPT(o, CURLOPT_POST, 1L);
      TW_SETOPT(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      TW_SETOPT(o, CURLOPT_READFUNCTION, &onUpload);
      TW_SETOPT(o, CURLOPT_READDATA, &x);
      TW_SETOPT(o, CURLOPT_SEEKFUNCTION, &onRewind);
      TW_SETOPT(o, CURLOPT_SEEKDATA, &x);
    }
    if (method != "POST") TW_SETOPT(o, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  TW_SETOPT(o, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  TW_SETOPT(o, CURLOPT_HEADERDATA, &x);
  TW_SETOPT(o, CURLOPT_WRITEFUNCTION, &onBodyData);
  TW_SETOPT(o, CURLOPT_WRITEDATA, &x);
  return o.reason();
}

// Runs the transfer to its end. Once a sink has stopped the exchange, the
// transfer goes on only while the rest of the reply is already at hand
// (kDrainGrace); a transfer still unfinished then is abandoned, which closes
// its connection.
CURLcode Client::Impl::perform(const Slot& s, Exchange& x) const {
  if (CURLMcode mc = curl_multi_add_handle(s.multi, s.easy); mc != CURLM_OK)
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  std::optional<Clock::time_point> drainEnd;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || x.thrown) break;
    int waitMs = 1000;
    if (x.interrupt) {
      if (x.interrupt->raised()) {
        // Abandoned unfinished, which closes the connection.
        x.interrupted = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      waitMs = kInterruptCheck;
    }
    if (x.response.stopped) {
      auto now = Clock::now();
      if (!drainEnd) drainEnd = now + kDrainGrace;
      if (now >= *drainEnd) break;
      waitMs = static_cast<int>(
          std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(*drainEnd - now).count()));
    }
    if (curl_multi_poll(s.multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(s.multi, s.easy);
  return result;
}

namespace {
std::unexpected<Error> interruptedError() { return fail("interrupted", ErrorKind::Interrupted); }
}  // namespace

Error readTimeoutError(std::string_view method, std::string_view url) {
  return Error(methodTitle(method) + " " + quote(redacted(url)) + ": " + kReadTimeout);
}

Result<Response> Client::send(const Request& request, const BodySink& onBody,
                              const HeadSink& onHead,
                              std::optional<Clock::time_point> deadline) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string shownURL = redacted(request.url);
  auto failure = [&](std::string reason, ErrorKind kind = ErrorKind::None) {
    return fail(methodTitle(method) + " " + quote(shownURL) + ": " + reason, kind);
  };

  if (request.interrupt && request.interrupt->raised()) return interruptedError();
  auto prepared = impl_->validate(request, method, deadline);
  if (!prepared) {
    if (prepared.error().is(ErrorKind::DeadlineExceeded)) return std::unexpected(prepared.error());
    return failure(prepared.error().message());
  }
  if (globalInit() != CURLE_OK || !impl_->share) return failure("http client unavailable");
  std::unique_ptr<curl_slist, SlistDeleter> headers(impl_->headerList(request));
  if (!headers) return failure("out of memory");
  std::optional<Slot> slot = impl_->acquire();
  if (!slot) return failure("out of memory");

  Exchange x;
  x.onBody = &onBody;
  x.onHead = &onHead;
  x.interrupt = request.interrupt;
  std::string tracedBody;
  if (impl_->traceLevel >= 2) x.traced = &tracedBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  if (std::string bad = impl_->setOptions(slot->easy, request, *prepared, headers.get(), x, errbuf);
      !bad.empty()) {
    impl_->release(*slot);
    return failure(bad);
  }

  impl_->trace(impl_->traceLevel ? trace::requestLines(request, impl_->traceLevel, impl_->secrets())
                                 : "");
  const auto started = Clock::now();
  CURLcode rc = impl_->perform(*slot, x);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

  const bool deadlinePassed = rc == CURLE_OPERATION_TIMEDOUT && prepared->deadlineRules;
  const bool noReply = rc == CURLE_SEND_FAIL_REWIND && x.resendRefused;
  std::string reason;
  if (noReply) {
    reason = "connection closed before a reply";
  } else if (rc != CURLE_OK && !deadlinePassed && !x.interrupted) {
    const std::string proxy = proxyFor(impl_->proxies, prepared->scheme, prepared->host);
    reason = trace::maskPasswordIn(
        describe(rc, slot->easy, errbuf, x, prepared->host, !proxy.empty()), proxy, "***");
  }
  if (rc == CURLE_OK && x.response.status == 0) {
    long code = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
    x.response.status = static_cast<int>(code);
  }
  impl_->release(*slot);

  if (x.thrown) std::rethrow_exception(x.thrown);
  if (x.response.stopped || rc == CURLE_OK) {
    if (impl_->traceLevel)
      impl_->trace(trace::replyLines(x.response, tracedBody, x.received, took, impl_->traceLevel,
                                     impl_->secrets()));
    return std::move(x.response);
  }
  if (deadlinePassed) {
    if (impl_->traceLevel)
      impl_->trace(trace::failureLines("context deadline exceeded", took, impl_->secrets()));
    return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }
  if (x.interrupted) {
    if (impl_->traceLevel) impl_->trace(trace::failureLines("interrupted", took, impl_->secrets()));
    return interruptedError();
  }
  if (impl_->traceLevel) {
    // The message with the URL's secrets redacted as well.
    impl_->trace(trace::failureLines(
        methodTitle(method) + " " + quote(trace::redactURL(request.url)) + ": " + reason, took,
        impl_->secrets()));
  }
  return failure(reason, noReply ? ErrorKind::NoReply : ErrorKind::None);
}

void Client::note(std::string_view text) {
  if (impl_->traceLevel) impl_->trace(trace::noteLines(text, impl_->secrets()));
}

}  // namespace tw::http
