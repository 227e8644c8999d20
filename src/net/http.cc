#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/http_errors.h"
#include "net/http_system.h"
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

// A failed exchange as the caller sees it: "Post \"URL\": reason".
Error exchangeError(std::string_view method, std::string_view url, std::string_view reason,
                    ErrorKind kind = ErrorKind::None) {
  return Error(methodTitle(method) + " " + quote(redacted(url)) + ": " + std::string(reason), kind);
}

std::unexpected<Error> interruptedError() { return fail("interrupted", ErrorKind::Interrupted); }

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
  std::string reason() const { return rc == CURLE_OK ? "" : errors::optionFailure(failed, rc); }
};
#define TW_SETOPT(opts, option, value) (opts).check(curl_easy_setopt((opts).h, option, value), #option)

// Points the handle at the certificates TLS peers are verified against.
void setTrust(Options& o, const sys::Trust& trust) {
  if (trust.systemStore) TW_SETOPT(o, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (!trust.bundle.empty()) {
    TW_SETOPT(o, CURLOPT_CAINFO, trust.bundle.c_str());
    TW_SETOPT(o, CURLOPT_PROXY_CAINFO, trust.bundle.c_str());
  }
  if (!trust.folder.empty()) {
    TW_SETOPT(o, CURLOPT_CAPATH, trust.folder.c_str());
    TW_SETOPT(o, CURLOPT_PROXY_CAPATH, trust.folder.c_str());
  }
}

// Sets the method and, for the methods that send one, the request body.
void setMethod(Options& o, const Request& request, const std::string& method, Exchange& x) {
  const bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" ||
                         method == "PATCH";
  if (method == "HEAD") {
    TW_SETOPT(o, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method == "GET" && !sendsBody) {
    TW_SETOPT(o, CURLOPT_HTTPGET, 1L);
    return;
  }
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

// How a finished transfer ended.
struct Outcome {
  CURLcode rc = CURLE_OK;
  bool deadlinePassed = false;  // the caller's deadline ended it
  bool noReply = false;         // closed before any reply to a request not to be sent twice
  std::string reason;           // why it failed, when it failed otherwise
  std::chrono::milliseconds took{};
};

}  // namespace

struct CurlClient::Impl {
  ProxyConfig proxies;
  sys::Trust trust;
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
  Outcome run(const Slot& s, Exchange& x, const Prepared& p, const char* errbuf) const;
  Result<Response> conclude(const Request& request, const std::string& method, Exchange& x,
                            const std::string& tracedBody, const Outcome& o);
};

CurlClient::CurlClient(const Environment& env, ClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->proxies = ProxyConfig::fromEnvironment(env);
  impl_->trust = sys::trustFrom(env);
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

CurlClient::~CurlClient() {
  for (Slot s : impl_->idle) Impl::destroy(s);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

// Checks what can be checked before anything is sent: the time left, the
// method, the header fields and the URL.
Result<Prepared> CurlClient::Impl::validate(const Request& request, const std::string& method,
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
    return fail(errors::tidy(curl_url_strerror(uc)));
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
      return fail(errors::tidy(curl_url_strerror(uc)));
    p.host = std::move(*ascii);
  }
  p.port = urlPart(p.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return p;
}

// The header list for curl: the caller's headers as given, and curl's own
// Accept, Content-Type and Expect defaults removed unless the caller sets
// those headers. nullptr when memory runs out.
curl_slist* CurlClient::Impl::headerList(const Request& request) const {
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
std::string CurlClient::Impl::setOptions(CURL* h, const Request& request, const Prepared& p,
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

  setMethod(o, request, p.method, x);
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
CURLcode CurlClient::Impl::perform(const Slot& s, Exchange& x) const {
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

Error readTimeoutError(std::string_view method, std::string_view url) {
  return exchangeError(method, url, errors::kReadTimeout);
}

// Runs the exchange on s and sums up how it ended, while the handle can
// still be asked.
Outcome CurlClient::Impl::run(const Slot& s, Exchange& x, const Prepared& p,
                          const char* errbuf) const {
  Outcome o;
  const auto started = Clock::now();
  o.rc = perform(s, x);
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  o.deadlinePassed = o.rc == CURLE_OPERATION_TIMEDOUT && p.deadlineRules;
  o.noReply = o.rc == CURLE_SEND_FAIL_REWIND && x.resendRefused;
  if (o.noReply) {
    o.reason = "connection closed before a reply";
  } else if (o.rc != CURLE_OK && !o.deadlinePassed && !x.interrupted) {
    const std::string proxy = proxyFor(proxies, p.scheme, p.host);
    o.reason = trace::maskPasswordIn(
        errors::describe(o.rc, s.easy, errbuf, x.headDone, p.host, !proxy.empty()), proxy, "***");
  }
  if (o.rc == CURLE_OK && x.response.status == 0) {
    long code = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
    x.response.status = static_cast<int>(code);
  }
  return o;
}

// The result of a finished exchange, traced: the reply, even one a sink
// stopped, or the failure.
Result<Response> CurlClient::Impl::conclude(const Request& request, const std::string& method,
                                        Exchange& x, const std::string& tracedBody,
                                        const Outcome& o) {
  if (x.response.stopped || o.rc == CURLE_OK) {
    if (traceLevel)
      trace(trace::replyLines(x.response, tracedBody, x.received, o.took, traceLevel, secrets()));
    return std::move(x.response);
  }
  if (o.deadlinePassed) {
    if (traceLevel) trace(trace::failureLines("context deadline exceeded", o.took, secrets()));
    return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }
  if (x.interrupted) {
    if (traceLevel) trace(trace::failureLines("interrupted", o.took, secrets()));
    return interruptedError();
  }
  if (traceLevel) {
    // The message with the URL's secrets redacted as well.
    trace(trace::failureLines(
        methodTitle(method) + " " + quote(trace::redactURL(request.url)) + ": " + o.reason, o.took,
        secrets()));
  }
  return fail(exchangeError(method, request.url, o.reason,
                            o.noReply ? ErrorKind::NoReply : ErrorKind::None));
}

Result<Response> CurlClient::send(const Request& request, const BodySink& onBody,
                              const HeadSink& onHead,
                              std::optional<Clock::time_point> deadline) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  auto failure = [&](std::string_view reason) {
    return fail(exchangeError(method, request.url, reason));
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
  const Outcome outcome = impl_->run(*slot, x, *prepared, errbuf);
  impl_->release(*slot);
  if (x.thrown) std::rethrow_exception(x.thrown);
  return impl_->conclude(request, method, x, tracedBody, outcome);
}

void CurlClient::note(std::string_view text) {
  if (impl_->traceLevel) impl_->trace(trace::noteLines(text, impl_->secrets()));
}

}  // namespace tw::http
