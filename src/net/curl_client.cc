#include "net/curl_client.h"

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

#include "net/curl_client_system.h"
#include "net/curl_errors.h"
#include "net/curl_features.h"
#include "net/curl_transfer_loop.h"
#include "net/curl_url_errors.h"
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

// The most a reply's head may take, counted as its lines arrive (status
// line, names, values and line ends; for HTTP/2 the HPACK-decoded fields
// as libcurl writes them out as lines). It is below libcurl's own limits
// (100 KiB a line for HTTP/1.1, 128 KiB or more for a decoded HTTP/2
// head, by version), so that a head too large fails alike in each.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

using ascii::equalFold;
using ascii::isToken;
using ascii::lower;

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  return result;
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct curlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using curlString = std::unique_ptr<char, curlStringDeleter>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return "";
  curlString s(raw);
  return s ? std::string(s.get()) : std::string();
}

// The state of one exchange, shared with the transfer callbacks.
struct exchange {
  const bodySink* OnBody = nullptr;
  const headSink* OnHead = nullptr;
  // The transfer on the client's shared loop, when it runs there: the
  // callbacks then hand the head and body to it, and the sinks run on the
  // caller's thread.
  libcurl::transfer* Shared = nullptr;
  response Response;
  bool HeadDone = false;  // the final reply's head is complete
  std::size_t HeadBytes = 0;  // of the head being read
  bool HeadTooLarge = false;  // it passed kMaxHeadBytes
  std::exception_ptr Thrown;
  std::size_t Received = 0;  // body bytes, those after a stop included
  std::string_view Upload;  // the request body
  std::size_t Uploaded = 0;  // of it, the bytes handed to libcurl
  bool ResendRefused = false;  // libcurl wanted to send it again
  bool Started = false;        // the request went out once (onRequestStart)
  const signals::interrupt* Interrupt = nullptr;
  std::chrono::milliseconds InterruptGrace{0};
  std::optional<clock::time_point> InterruptEnd;  // set once the interrupt is seen
  bool Interrupted = false;  // the exchange ended at an interrupt
};

// Calls a sink, turning an exception into a stop that send rethrows.
template <class Sink, class Arg>
bool callSink(exchange& x, const Sink& sink, const Arg& arg) {
  try {
    if (sink(arg)) return true;
    x.Response.Stopped = true;
  } catch (...) {
    x.Thrown = std::current_exception();
  }
  return false;
}

// Whether the exchange's interrupt ends it now: once raised, after the
// exchange's grace; then it is marked interrupted.
bool interruptEnds(exchange& x) {
  if (!x.Interrupt->raised()) return false;
  const auto now = clock::now();
  if (!x.InterruptEnd) x.InterruptEnd = now + x.InterruptGrace;
  if (now < *x.InterruptEnd) return false;
  x.Interrupted = true;
  return true;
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
  auto& x = *static_cast<exchange*>(user);
  const size_t n = size * count;
  if (x.HeadDone || x.Response.Stopped) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  response& r = x.Response;

  if (line.starts_with("HTTP/")) x.HeadBytes = 0;
  x.HeadBytes += n;
  if (x.HeadBytes > kMaxHeadBytes) {
    x.HeadTooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    r.Status = parseStatus(line);
    r.Version = std::string(line.substr(0, line.find(' ')));
    r.Headers.clear();
  } else if (line.empty()) {
    if (r.Status >= 100 && r.Status < 200 && r.Status != 101) return n;
    x.HeadDone = true;
    if (x.Shared) return x.Shared->headDone() ? n : 0;
    // A stop leaves the transfer running, so that the rest of a reply
    // already at hand can be read and its connection kept.
    if (x.OnHead && *x.OnHead && !callSink(x, *x.OnHead, r) && x.Thrown) return 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !r.Headers.empty()) {
    // An obsolete folded continuation of the previous header.
    std::string& value = r.Headers.back().Value;
    value += ' ';
    value += ascii::trim(line, ascii::kSpaces);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    r.Headers.push_back({std::string(ascii::trim(line.substr(0, colon), ascii::kSpaces)),
                         std::string(ascii::trim(line.substr(colon + 1), ascii::kSpaces))});
  }
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<exchange*>(user);
  const size_t n = size * count;
  if (x.Shared) {
    const size_t taken = n == 0 ? 0 : x.Shared->body(data, n);
    if (taken == n) x.Received += n;
    return taken;
  }
  x.Received += n;
  // After a stop the rest is read and dropped.
  if (n == 0 || x.Response.Stopped || !x.OnBody || !*x.OnBody) return n;
  // Any count other than n makes the transfer fail at once.
  if (!callSink(x, *x.OnBody, std::string_view(data, n)) && x.Thrown) return 0;
  return n;
}

// Hands libcurl the next piece of the request body.
size_t onUpload(char* buffer, size_t size, size_t count, void* user) {
  auto& x = *static_cast<exchange*>(user);
  const size_t n = std::min(size * count, x.Upload.size() - x.Uploaded);
  std::memcpy(buffer, x.Upload.data() + x.Uploaded, n);
  x.Uploaded += n;
  return n;
}

// libcurl rewinds the body only to send the request again by itself, on a
// new connection: after a reused one closed before any reply, or after an
// HTTP/2 server refused the request's stream (REFUSED_STREAM, or a GOAWAY
// that came after the request went out, which closes its stream the same
// way). Nothing is sent twice: the service may have acted on the first one
// (a tool call, a code exchange, a handshake that opened a session), so the
// request fails instead (errorKind::NoReply), whichever code libcurl ends
// the transfer with then.
int onRewind(void* user, curl_off_t, int) {
  static_cast<exchange*>(user)->ResendRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

// libcurl starts a request again by itself: after a reused connection
// closed before any reply, after an HTTP/2 server refused the stream (as it
// came in, or by a GOAWAY after it went out), or asked for HTTP/1.1
// instead. A body given as one block is simply sent again, and one given
// through onUpload is sent again without a rewind when the first attempt
// had sent none of it by its count (though libcurl may already have taken
// some, and would then send it cut short). The first attempt's request
// went out all the same, so a request with a body starts only once, and a
// second start fails the exchange the way a refused rewind does.
#if LIBCURL_VERSION_NUM >= 0x075000
constexpr bool kRequestStartCallback = true;
int onRequestStart(void* user, char*, char*, int, int) {
  auto& x = *static_cast<exchange*>(user);
  if (!x.Started) {
    x.Started = true;
    return CURL_PREREQFUNC_OK;
  }
  x.ResendRefused = true;
  return CURL_PREREQFUNC_ABORT;
}
#define TW_SET_REQUEST_START(opts, x)                          \
  do {                                                         \
    TW_SETOPT(opts, CURLOPT_PREREQFUNCTION, &onRequestStart);  \
    TW_SETOPT(opts, CURLOPT_PREREQDATA, &(x));                 \
  } while (false)
#else
// Headers older than libcurl 7.80 lack the callback: such a build stays
// with HTTP/1.1 (httpVersion).
constexpr bool kRequestStartCallback = false;
#define TW_SET_REQUEST_START(opts, x) ((void)(x))
#endif

// Whether both the headers built against and the libcurl run with (7.80
// on) have the request-start callback.
bool hasRequestStart() {
  static const bool has = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return kRequestStartCallback && info && info->version_num >= 0x075000;
  }();
  return has;
}

// The HTTP versions offered: over TLS (to the origin, a proxy's tunnel
// included) HTTP/2 and HTTP/1.1 by ALPN, the server choosing, when this
// libcurl can speak HTTP/2; HTTP/1.1 otherwise, and always over plain
// HTTP (no upgrade to h2c, no prior knowledge), so that a loopback
// service and a proxy that forwards plain requests see what they always
// saw. HTTP/2 also needs the request-start callback, which keeps a refused
// stream's request from going out twice (onRequestStart).
long httpVersion() {
  static const long version = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const bool http2 = hasRequestStart() && info && (info->features & CURL_VERSION_HTTP2) != 0;
    return static_cast<long>(http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  }();
  return version;
}

// A header line for curl: "Name: value", or "Name;" for an empty value
// ("Name:" alone would remove the header instead).
std::string headerLine(const headerField& h) {
  if (h.Value.empty()) return h.Name + ";";
  return h.Name + ": " + h.Value;
}

// Sets libcurl options on one handle and keeps the first failure, so that
// an option this libcurl lacks fails the request instead of being ignored.
// TW_SETOPT keeps libcurl's compile-time checks of the value's type.
struct curlOptions {
  CURL* H;
  CURLcode Rc = CURLE_OK;
  const char* Failed = nullptr;

  void check(CURLcode result, const char* name) {
    if (result != CURLE_OK && Rc == CURLE_OK) {
      Rc = result;
      Failed = name;
    }
  }
  // The failure as a reason, or the empty text.
  std::string reason() const { return Rc == CURLE_OK ? "" : errors::optionFailure(Failed, Rc); }
};
#define TW_SETOPT(opts, option, value) (opts).check(curl_easy_setopt((opts).H, option, value), #option)

// Points the handle at the certificates TLS peers are verified against.
void setTrust(curlOptions& o, const sys::trust& trust) {
  if (trust.SystemStore) TW_SETOPT(o, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (!trust.Bundle.empty()) {
    TW_SETOPT(o, CURLOPT_CAINFO, trust.Bundle.c_str());
    TW_SETOPT(o, CURLOPT_PROXY_CAINFO, trust.Bundle.c_str());
  }
  if (!trust.Folder.empty()) {
    TW_SETOPT(o, CURLOPT_CAPATH, trust.Folder.c_str());
    TW_SETOPT(o, CURLOPT_PROXY_CAPATH, trust.Folder.c_str());
  }
}

// Sets the method and, for the methods that send one, the request body.
void setMethod(curlOptions& o, const request& request, const std::string& method, exchange& x) {
  const bool sendsBody = !request.Body.empty() || method == "POST" || method == "PUT" ||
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
    TW_SETOPT(o, CURLOPT_POST, 1L);
    TW_SETOPT(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    if (hasRequestStart()) {
      // The body goes as one block, which libcurl sends with the head (in
      // one write, where it fits), so that a server or front that waits for
      // the body before acting has it at once; the request-start callback
      // keeps libcurl from sending it a second time. The block is the
      // caller's request, which outlives the transfer.
      TW_SETOPT(o, CURLOPT_POSTFIELDS, request.Body.data());
      TW_SET_REQUEST_START(o, x);
    } else {
      // Without that callback the body goes through a callback of its own,
      // so that libcurl cannot send it a second time (onRewind).
      x.Upload = request.Body;
      TW_SETOPT(o, CURLOPT_READFUNCTION, &onUpload);
      TW_SETOPT(o, CURLOPT_READDATA, &x);
      TW_SETOPT(o, CURLOPT_SEEKFUNCTION, &onRewind);
      TW_SETOPT(o, CURLOPT_SEEKDATA, &x);
    }
  }
  if (method != "POST") TW_SETOPT(o, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// A request that passed validation, with its URL parsed.
struct prepared {
  std::string Method;
  std::unique_ptr<CURLU, urlDeleter> URL;
  std::string Scheme, Host, Port;
  long long LimitMs = 0;       // 0: no limit
  bool DeadlineRules = false;  // the limit is the caller's deadline
};

// A pooled transfer: an easy handle, driven by a multi handle of its own
// that keeps the connections the handle has used, or (Multi null) by the
// client's shared loop.
struct slot {
  CURL* Easy = nullptr;
  CURLM* Multi = nullptr;
};

// How a finished transfer ended.
struct outcome {
  CURLcode Rc = CURLE_OK;
  bool DeadlinePassed = false;  // the caller's deadline ended it
  bool NoReply = false;         // closed before any reply to a request not to be sent twice
  std::string Reason;           // why it failed, when it failed otherwise
};

}  // namespace

struct curlClient::implState {
  proxyConfig Proxies;
  sys::trust Trust;
  std::chrono::milliseconds Timeout;
  // DNS answers and TLS sessions are shared by all handles of the client.
  // Connections are not: libcurl does not support one connection cache used
  // by several threads at once, so each slot keeps its own, and the most
  // recently released idle slot serves the next call.
  CURLSH* Share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> Locks;
  std::mutex PoolMutex;
  std::vector<slot> Idle;
  // The loop that runs every exchange, keeping the connections, when the
  // client shares one (curlClient::transfers).
  std::unique_ptr<libcurl::transferLoop> Loop;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<implState*>(user)->Locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<implState*>(user)->Locks[static_cast<std::size_t>(data)].unlock();
  }

  // A slot whose handle has every option at its default, its connections
  // kept; the most recently released first.
  std::optional<slot> acquire() {
    {
      std::lock_guard guard(PoolMutex);
      if (!Idle.empty()) {
        slot s = Idle.back();
        Idle.pop_back();
        return s;
      }
    }
    slot s{curl_easy_init(), Loop ? nullptr : curl_multi_init()};
    if (!s.Easy || (!Loop && !s.Multi) || curl_easy_setopt(s.Easy, CURLOPT_SHARE, Share) != CURLE_OK) {
      destroy(s);
      return std::nullopt;
    }
    // curl_easy_reset leaves the share attached, so this is set once.
    return s;
  }

  void release(slot s) {
    curl_easy_reset(s.Easy);
    {
      std::lock_guard guard(PoolMutex);
      if (Idle.size() < kMaxIdleHandles) {
        Idle.push_back(s);
        return;
      }
    }
    destroy(s);
  }

  static void destroy(slot s) {
    if (s.Multi) curl_multi_cleanup(s.Multi);
    if (s.Easy) curl_easy_cleanup(s.Easy);
  }

  result<prepared> validate(const request& request, const std::string& method,
                            std::optional<clock::time_point> deadline) const;
  curl_slist* headerList(const request& request) const;
  std::string setOptions(CURL* h, const request& request, const prepared& p, curl_slist* headers,
                         exchange& x, char* errbuf) const;
  CURLcode perform(const slot& s, exchange& x) const;
  CURLcode performShared(const slot& s, exchange& x) const;
  outcome run(const slot& s, exchange& x, const prepared& p, const char* errbuf) const;
  result<response> conclude(const request& request, const std::string& method, exchange& x,
                            const outcome& o);
};

curlClient::curlClient(const os::environment& env, std::chrono::milliseconds timeout, transfers mode)
    : impl_(std::make_unique<implState>()) {
  impl_->Proxies = proxyConfig::fromEnvironment(env);
  impl_->Trust = sys::trustFrom(env);
  impl_->Timeout = timeout;
  if (globalInit() != CURLE_OK) return;
  if (mode == transfers::shared && httpVersion() == CURL_HTTP_VERSION_2TLS &&
      libcurl::transferLoop::available()) {
    impl_->Loop = std::make_unique<libcurl::transferLoop>(static_cast<long>(kMaxIdleHandles));
    if (!impl_->Loop->ok()) impl_->Loop.reset();
  }
  impl_->Share = curl_share_init();
  if (!impl_->Share) return;
  bool ok = curl_share_setopt(impl_->Share, CURLSHOPT_USERDATA, impl_.get()) == CURLSHE_OK &&
            curl_share_setopt(impl_->Share, CURLSHOPT_LOCKFUNC, &implState::lock) == CURLSHE_OK &&
            curl_share_setopt(impl_->Share, CURLSHOPT_UNLOCKFUNC, &implState::unlock) == CURLSHE_OK &&
            curl_share_setopt(impl_->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(impl_->Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    // Sends then fail with "http client unavailable".
    curl_share_cleanup(impl_->Share);
    impl_->Share = nullptr;
  }
}

curlClient::~curlClient() {
  // The loop's connections go first, while the handles that opened them and
  // the share they used are still there.
  impl_->Loop.reset();
  for (slot s : impl_->Idle) implState::destroy(s);
  if (impl_->Share) curl_share_cleanup(impl_->Share);
}

// Checks what can be checked before anything is sent: the time left, the
// method, the header fields and the URL.
result<prepared> curlClient::implState::validate(const request& request, const std::string& method,
                                        std::optional<clock::time_point> deadline) const {
  prepared p;
  p.Method = method;
  // The limit of this exchange: the client's timeout or what is left until
  // the deadline, whichever is shorter.
  p.LimitMs = Timeout.count() > 0 ? Timeout.count() : 0;
  if (deadline) {
    auto now = clock::now();
    if (*deadline <= now) return fail(deadlineExceededError());
    long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    if (p.LimitMs == 0 || left < p.LimitMs) {
      p.LimitMs = left;
      p.DeadlineRules = true;
    }
  }

  if (!isToken(method)) return fail("invalid method " + text::quote(method));
  for (const auto& h : request.Headers) {
    if (!isToken(h.Name)) return fail("invalid header field name " + text::quote(h.Name));
    if (h.Value.find_first_of("\r\n", 0) != std::string::npos ||
        h.Value.find('\0') != std::string::npos)
      return fail("invalid header field value for " + text::quote(h.Name));
  }

  p.URL.reset(curl_url());
  if (!p.URL) return fail("out of memory");
  // Any scheme parses, so that the check below words the refusal the same
  // whichever protocols this libcurl was built with (the Windows one knows
  // only http and https).
  if (CURLUcode uc = curl_url_set(p.URL.get(), CURLUPART_URL, request.URL.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME))
    return fail(errors::tidy(errors::urlText(uc)));
  p.Scheme = lower(urlPart(p.URL.get(), CURLUPART_SCHEME));
  if (p.Scheme != "http" && p.Scheme != "https")
    return fail("unsupported protocol scheme " + text::quote(p.Scheme));
  p.Host = urlPart(p.URL.get(), CURLUPART_HOST);
  // libcurl converts a host name with letters outside ASCII itself only
  // when the locale's encoding is UTF-8 (which a program that never sets
  // its locale does not have); so it is given the ASCII form.
  if (!idna::isASCII(p.Host)) {
    auto ascii = idna::toASCII(p.Host);
    if (!ascii) return std::unexpected(std::move(ascii.error()));
    if (CURLUcode uc = curl_url_set(p.URL.get(), CURLUPART_HOST, ascii->c_str(), 0))
      return fail(errors::tidy(errors::urlText(uc)));
    p.Host = std::move(*ascii);
  }
  p.Port = urlPart(p.URL.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // The certificates are read for TLS to the origin or to a proxy.
  if (p.Scheme == "https" || proxyFor(Proxies, p.Scheme, p.Host, p.Port).starts_with("https://"))
    if (std::string problem = sys::trustProblem(Trust); !problem.empty()) return fail(problem);
  return p;
}

// The header list for curl: the caller's headers as given, and curl's own
// Accept, Content-Type and Expect defaults removed unless the caller sets
// those headers. nullptr when memory runs out.
curl_slist* curlClient::implState::headerList(const request& request) const {
  auto has = [&](std::string_view name) {
    for (const auto& hd : request.Headers)
      if (equalFold(hd.Name, name)) return true;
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
  for (const auto& hd : request.Headers)
    if (!append(headerLine(hd))) return nullptr;
  for (const char* name : {"Accept", "Content-Type", "Expect"})
    if (!has(name) && !append(std::string(name) + ":")) return nullptr;
  return list;
}

// Sets every option of the exchange; returns the reason an option failed,
// or the empty text.
std::string curlClient::implState::setOptions(CURL* h, const request& request, const prepared& p,
                                     curl_slist* headers, exchange& x, char* errbuf) const {
  curlOptions o{h};
  TW_SETOPT(o, CURLOPT_CURLU, p.URL.get());
  // http and https only: CURLOPT_PROTOCOLS_STR, or its older bit mask where
  // this libcurl lacks it (before 7.85).
  const char* protocolsOption = nullptr;
  CURLcode protocols = libcurl::limitProtocols(h, libcurl::running(), protocolsOption);
  o.check(protocols, protocolsOption);
  TW_SETOPT(o, CURLOPT_NOSIGNAL, 1L);
  TW_SETOPT(o, CURLOPT_ERRORBUFFER, errbuf);
  TW_SETOPT(o, CURLOPT_FOLLOWLOCATION, 0L);
  TW_SETOPT(o, CURLOPT_HTTP_VERSION, httpVersion());
  TW_SETOPT(o, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  TW_SETOPT(o, CURLOPT_SSL_VERIFYPEER, 1L);
  TW_SETOPT(o, CURLOPT_SSL_VERIFYHOST, 2L);
  TW_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  TW_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  setTrust(o, Trust);
  // The proxy is always set, so curl never reads the process environment
  // itself; the no-proxy list always holds the loopback rule, so curl never
  // reads no_proxy either.
  const std::string proxy = proxyFor(Proxies, p.Scheme, p.Host, p.Port);
  TW_SETOPT(o, CURLOPT_PROXY, proxy.c_str());
  TW_SETOPT(o, CURLOPT_NOPROXY, kLibcurlNoProxy);
  TW_SETOPT(o, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TW_SETOPT(o, CURLOPT_TCP_KEEPALIVE, 1L);
  // On the shared loop, a request over TLS made while another's connection
  // is still being set up waits to learn whether it can go out beside it
  // (HTTP/2 by ALPN) rather than opening a connection of its own. Plain
  // HTTP is always HTTP/1.1, where waiting would only hold the request up.
  if (Loop && p.Scheme == "https") TW_SETOPT(o, CURLOPT_PIPEWAIT, 1L);
  TW_SETOPT(o, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(p.LimitMs, LONG_MAX)));
  TW_SETOPT(o, CURLOPT_HTTPHEADER, headers);
  bool ownAgent = std::any_of(request.Headers.begin(), request.Headers.end(),
                              [](const headerField& hd) { return equalFold(hd.Name, "User-Agent"); });
  if (!ownAgent) TW_SETOPT(o, CURLOPT_USERAGENT, "tarnwick/" TARNWICK_VERSION);

  setMethod(o, request, p.Method, x);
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
CURLcode curlClient::implState::perform(const slot& s, exchange& x) const {
  if (CURLMcode mc = curl_multi_add_handle(s.Multi, s.Easy); mc != CURLM_OK)
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  std::optional<clock::time_point> drainEnd;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(s.Multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.Multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == s.Easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || x.Thrown) break;
    int waitMs = 1000;
    if (x.Interrupt) {
      if (interruptEnds(x)) {
        // Abandoned unfinished, which closes the connection.
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      waitMs = kInterruptCheck;
    }
    if (x.Response.Stopped) {
      auto now = clock::now();
      if (!drainEnd) drainEnd = now + kDrainGrace;
      if (now >= *drainEnd) break;
      waitMs = static_cast<int>(
          std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(*drainEnd - now).count()));
    }
    if (libcurl::wait(s.Multi, waitMs, libcurl::running()) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(s.Multi, s.Easy);
  return result;
}

// Runs the transfer on the client's shared loop: the sinks run here, on
// the caller's thread, as the loop hands over the head and the body; a stop
// drains as perform does, an interrupt or a sink's exception abandons the
// transfer (which resets its HTTP/2 stream and closes an HTTP/1.1
// connection).
CURLcode curlClient::implState::performShared(const slot& s, exchange& x) const {
  libcurl::transfer t(s.Easy);
  x.Shared = &t;
  auto after = [&](bool more) {
    if (more) return libcurl::next::more;
    return x.Thrown ? libcurl::next::abandon : libcurl::next::stop;
  };
  libcurl::transferHandlers handlers;
  handlers.Head = [&] {
    if (!x.OnHead || !*x.OnHead) return libcurl::next::more;
    return after(callSink(x, *x.OnHead, x.Response));
  };
  handlers.Body = [&](std::string_view piece) {
    if (x.Response.Stopped || !x.OnBody || !*x.OnBody) return libcurl::next::more;
    return after(callSink(x, *x.OnBody, piece));
  };
  if (x.Interrupt) handlers.Abandon = [&] { return interruptEnds(x); };
  const CURLcode result = Loop->run(t, handlers, kDrainGrace);
  x.Shared = nullptr;
  return result;
}

error readTimeoutError(std::string_view method, std::string_view url) {
  return exchangeError(method, url, errors::kReadTimeout);
}

// Runs the exchange on s and sums up how it ended, while the handle can
// still be asked.
outcome curlClient::implState::run(const slot& s, exchange& x, const prepared& p,
                          const char* errbuf) const {
  outcome o;
  o.Rc = Loop ? performShared(s, x) : perform(s, x);
  o.DeadlinePassed = o.Rc == CURLE_OPERATION_TIMEDOUT && p.DeadlineRules;
  // A refused stream fails with the receive error that started the retry
  // rather than with the refused rewind (CURLE_SEND_FAIL_REWIND).
  o.NoReply = o.Rc != CURLE_OK && x.ResendRefused && !x.Interrupted;
  if (o.NoReply) {
    o.Reason = "connection closed before a reply";
  } else if (x.HeadTooLarge || (o.Rc == CURLE_OUT_OF_MEMORY && !x.HeadDone)) {
    // libcurl's own limit fails a single HTTP/1.1 header line over 100 KiB
    // before this client sees it, as running out of memory.
    o.Reason = "server response headers exceeded " + std::to_string(kMaxHeadBytes) + " bytes";
  } else if ((o.Rc == CURLE_HTTP2_STREAM || o.Rc == CURLE_HTTP2) && x.HeadDone) {
    // An HTTP/2 stream reset after the head (a front whose upstream broke
    // off) cuts the body short as a closed connection does over HTTP/1.1.
    o.Reason = "unexpected EOF";
  } else if (o.Rc != CURLE_OK && !o.DeadlinePassed && !x.Interrupted) {
    const std::string proxy = proxyFor(Proxies, p.Scheme, p.Host, p.Port);
    o.Reason = errors::describe(o.Rc, s.Easy, errbuf, x.HeadDone, p.Host, proxy);
  }
  if (o.Rc == CURLE_OK && x.Response.Status == 0) {
    long code = 0;
    curl_easy_getinfo(s.Easy, CURLINFO_RESPONSE_CODE, &code);
    x.Response.Status = static_cast<int>(code);
  }
  return o;
}

// The result of a finished exchange: the reply, even one a sink stopped,
// or the failure.
result<response> curlClient::implState::conclude(const request& request, const std::string& method,
                                                 exchange& x, const outcome& o) {
  if (x.Response.Stopped || o.Rc == CURLE_OK) {
    x.Response.BodySize = x.Received;
    return std::move(x.Response);
  }
  if (o.DeadlinePassed) return fail(deadlineExceededError());
  if (x.Interrupted) return fail(interruptedError());
  return fail(exchangeError(method, request.URL, o.Reason,
                            o.NoReply ? errorKind::NoReply : errorKind::None));
}

result<response> curlClient::roundTrip(request request, const bodySink& onBody,
                                       const headSink& onHead,
                                       std::optional<clock::time_point> deadline) {
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  auto failure = [&](std::string_view reason) {
    return fail(exchangeError(method, request.URL, reason));
  };

  if (request.Interrupt && request.Interrupt->raised() &&
      request.InterruptGrace <= std::chrono::milliseconds::zero())
    return fail(interruptedError());
  auto prepared = impl_->validate(request, method, deadline);
  if (!prepared) {
    if (prepared.error().is(errorKind::DeadlineExceeded)) return std::unexpected(prepared.error());
    return failure(prepared.error().message());
  }
  if (globalInit() != CURLE_OK || !impl_->Share) return failure("http client unavailable");
  std::unique_ptr<curl_slist, slistDeleter> headers(impl_->headerList(request));
  if (!headers) return failure("out of memory");
  std::optional<slot> slot = impl_->acquire();
  if (!slot) return failure("out of memory");

  exchange x;
  x.OnBody = &onBody;
  x.OnHead = &onHead;
  x.Interrupt = request.Interrupt;
  x.InterruptGrace = request.InterruptGrace;
  char errbuf[CURL_ERROR_SIZE] = {};
  if (std::string bad = impl_->setOptions(slot->Easy, request, *prepared, headers.get(), x, errbuf);
      !bad.empty()) {
    impl_->release(*slot);
    return failure(bad);
  }

  const outcome outcome = impl_->run(*slot, x, *prepared, errbuf);
  impl_->release(*slot);
  if (x.Thrown) std::rethrow_exception(x.Thrown);
  return impl_->conclude(request, method, x, outcome);
}

std::chrono::milliseconds curlClient::timeout() const { return impl_->Timeout; }

curlClient::transfers curlClient::mode() const {
  return impl_->Loop ? transfers::shared : transfers::perCall;
}

}  // namespace tw::http
