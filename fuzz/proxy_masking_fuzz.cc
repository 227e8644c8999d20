// A proxy's user information never shows, whatever the proxy variable
// holds: neither in the description of a failure that libcurl words
// (errors::describe, for any text libcurl could write: quoting the proxy
// URL in any letter case, cut off at its 255-byte error buffer, or echoing
// any piece of it), nor in the error and trace lines of the real client
// sending through that proxy.
//
// The input, byte by byte:
//   0  libcurl's result code for the worded failure (kCodes)
//   1  bits 0-2: the variable that holds the value for the real client
//      (kVariables); bit 3: whether the reply's head had arrived; bit 4:
//      whether the real client runs too
//   then the variable's value, up to the first NUL (a variable never holds
//   one), then libcurl's text for the worded failure, in which 0xFF F
//   stands for a piece of the proxy URL the client holds (proxyFor's): F
//   mod 4 is 0 for all of it, 1 for it in upper case, 2 in lower case, 3
//   for bytes from the next byte's offset, as many as the byte after says.
//   The text is then cut to 255 bytes, as libcurl's buffer cuts it.
//
// The oracle reads the rule on its own: what may show of a proxy URL is
// its scheme, the plain user name in front of the first ":" of its user
// information (letters, digits, -._~!$&'()*+,;=%), and what follows its
// last "@"; the rest of the user information is the secret. Once every
// occurrence of the masked URL, of the masked user information followed
// by "@" and of the mark "***" is taken out, no 4 bytes in a row of the
// secret may remain, in any letter case. Four: shorter runs are in
// everyone's words (a password "ab" cannot keep "about" out of a message),
// and the masking leaves libcurl's words alone below that length, so any
// finding is a leak and never a coincidence. The masked forms are taken out
// because their public parts may hold secret bytes by chance ("u:host@host"
// shows "host"); "***" because a secret "a***b" cannot be told from the
// mark. Echoes shorter than four bytes (a quote cut early, a short host
// libcurl took from the user information) are the masking's structure's to
// hide and are checked by its unit tests.
//
// The real client runs in a network namespace of its own with no interface
// up (set up once, at start): nothing it tries leaves the process, and no
// name resolves. Where the namespace cannot be had, that part is left out
// and a line says so. There, the error line must read
// `Post "URL": REASON` with REASON passing the oracle, the trace must be
// the request's lines followed by that line as the trace writes it, and a
// variable the client does not read for the URL (HTTP_PROXY for https,
// ALL_PROXY) must change nothing.
#include <curl/curl.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/curl_client.h"
#include "net/tracing_client.h"
#include "net/curl_errors.h"
#include "net/http_trace.h"
#include "net/proxy.h"
#include "os/env.h"
#include "os/stream.h"
#include "text/secrets.h"
#include "text/terminal.h"
#include "support/fakes.h"

namespace {

namespace http = tw::http;
using namespace std::chrono_literals;

// With TARNWICK_FUZZ_VERBOSE set, each value, text and message is shown on
// standard error: for reading a reproducer, or choosing seeds.
const bool kVerbose = std::getenv("TARNWICK_FUZZ_VERBOSE") != nullptr;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "proxy_masking fuzz: %s\n", what.c_str());
  std::abort();
}

constexpr CURLcode kCodes[] = {
    CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_CONNECT,    CURLE_PROXY,
    CURLE_NOT_BUILT_IN,          CURLE_COULDNT_RESOLVE_HOST, CURLE_OPERATION_TIMEDOUT,
    CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CERTPROBLEM,
    CURLE_RECV_ERROR,            CURLE_SEND_ERROR,         CURLE_GOT_NOTHING,
    CURLE_WEIRD_SERVER_REPLY,    CURLE_URL_MALFORMAT,      CURLE_UNSUPPORTED_PROTOCOL,
};

struct variable {
  const char* Name;
  const char* URL;  // the request's
  bool Read;        // whether the client takes the proxy for URL from it
};
constexpr variable kVariables[] = {
    {"HTTPS_PROXY", "https://tarnwick.invalid/mcp", true},
    {"https_proxy", "https://tarnwick.invalid/mcp", true},
    {"HTTP_PROXY", "http://tarnwick.invalid/mcp", true},
    {"http_proxy", "http://tarnwick.invalid/mcp", true},
    {"ALL_PROXY", "https://tarnwick.invalid/mcp", false},
    {"all_proxy", "https://tarnwick.invalid/mcp", false},
    {"HTTP_PROXY", "https://tarnwick.invalid/mcp", false},
    {"HTTPS_PROXY", "http://tarnwick.invalid/mcp", false},
};

constexpr std::uint8_t kPiece = 0xFF;
constexpr std::size_t kErrorBufferText = CURL_ERROR_SIZE - 1;
constexpr std::size_t kShortestRun = 4;
constexpr std::string_view kMark = "***";

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// What of a proxy URL may show, read from the rule alone.
struct shown {
  std::string Secret;          // never shown, 4 bytes in a row
  std::string Masked;          // the URL as messages show it
  std::string MaskedUserinfo;  // its user information so shown
};

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

shown shownOf(std::string_view url) {
  std::size_t head = url.find("://");
  if (head == std::string_view::npos || head == 0) {
    head = 0;
  } else {
    for (std::size_t k = 0; k < head; ++k)
      if (!schemeChar(url[k], k == 0)) head = std::string_view::npos;
    head = head == std::string_view::npos ? 0 : head + 3;
  }
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < head) return {};
  // The user name is hidden as much as the password.
  shown s;
  s.Secret = url.substr(head, at - head);
  s.MaskedUserinfo = std::string(kMark);
  s.Masked = std::string(url.substr(0, head)) + s.MaskedUserinfo + std::string(url.substr(at));
  return s;
}

void eraseAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    text.replace(at, what.size(), 1, '\0');
}

void check(std::string_view message, const shown& s, const std::string& where) {
  if (s.Secret.size() < kShortestRun) return;
  std::string rest(message);
  eraseAll(rest, s.Masked);
  eraseAll(rest, s.MaskedUserinfo + "@");
  eraseAll(rest, kMark);
  rest = folded(rest);
  const std::string secret = folded(s.Secret);
  for (std::size_t i = 0; i + kShortestRun <= secret.size(); ++i) {
    const std::string run = secret.substr(i, kShortestRun);
    if (const std::size_t at = rest.find(run); at != std::string::npos)
      fault(where + ": bytes " + std::to_string(i) + "-" + std::to_string(i + kShortestRun) +
            " of the secret at byte " + std::to_string(at) + " of: " + std::string(message));
  }
}

// libcurl's text as the input writes it, with the pieces of url put in.
std::string libcurlText(std::string_view in, std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (static_cast<std::uint8_t>(in[i]) != kPiece || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    const auto f = static_cast<std::uint8_t>(in[++i]);
    switch (f % 4) {
      case 0: out += url; break;
      case 1: out += upper(url); break;
      case 2: out += folded(url); break;
      default: {
        const std::size_t from = i + 1 < in.size() ? static_cast<std::uint8_t>(in[++i]) : 0;
        const std::size_t length = i + 1 < in.size() ? static_cast<std::uint8_t>(in[++i]) : 0;
        if (from < url.size()) out += url.substr(from, length);
      }
    }
  }
  return out.substr(0, std::min(out.size(), kErrorBufferText));
}

// The network namespace the real client runs in; false when none could be
// had.
bool isolated() {
  static const bool ok = [] {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 || unshare(CLONE_NEWNET) == 0) return true;
    std::fprintf(stderr,
                 "proxy_masking fuzz: no network namespace of its own; the real client is left "
                 "out\n");
    return false;
  }();
  return ok;
}

struct sent {
  std::string Error;  // empty when the exchange succeeded (it never should)
  std::string Trace;
  std::string RequestLines;
};

sent sendThrough(const tw::testing::mapEnvironment& env, const std::string& url) {
  tw::testing::stringStream trace;
  const http::request request{"POST", url, {{"Content-Type", "application/json"}}, "{}"};
  sent out;
  {
    http::curlClient curl(env, 10s);
    const tw::text::knownSecrets none;
    http::tracingClient client(curl, trace, http::trace::level(env), none);
    const auto r = client.roundTrip(request, [](std::string_view) { return true; });
    if (r) fault("an exchange succeeded inside the network namespace");
    out.Error = r.error().message();
  }
  out.Trace = trace.Text;
  out.RequestLines = http::trace::requestLines(request, 1, tw::text::knownSecrets());
  return out;
}

// The error line of a request to url with no proxy variable set.
const std::string& directError(const std::string& url) {
  static std::string https, plain;
  std::string& slot = url.starts_with("https:") ? https : plain;
  if (slot.empty()) slot = sendThrough(tw::testing::mapEnvironment({{"TARNWICK_DEBUG", "1"}}), url).Error;
  return slot;
}

void realClient(const variable& v, const std::string& value) {
  tw::testing::mapEnvironment env({{"TARNWICK_DEBUG", "1"}, {v.Name, value}});
  const sent s = sendThrough(env, v.URL);
  const std::string prefix = "Post \"" + std::string(v.URL) + "\": ";
  if (kVerbose) std::fprintf(stderr, "%s=%s\nerror: %s\ntrace:\n%s", v.Name, value.c_str(),
                             s.Error.c_str(), s.Trace.c_str());
  if (!s.Error.starts_with(prefix)) fault("an error line of another form: " + s.Error);
  const std::string line = "< error: " + tw::terminal::visible(s.Error, tw::text::knownSecrets());
  const std::string rest = s.Trace.substr(std::min(s.Trace.size(), s.RequestLines.size()));
  if (!s.Trace.starts_with(s.RequestLines) || !rest.starts_with(line + ", ") ||
      !rest.ends_with(" ms\n") || rest.find('\n') != rest.size() - 1)
    fault("a trace other than the request's lines and the error line: " + s.Trace);
  if (!v.Read) {
    if (s.Error != directError(v.URL))
      fault(std::string(v.Name) + " changed the error line: " + s.Error);
    return;
  }
  const std::string scheme = std::string(v.URL).substr(0, std::string(v.URL).find(':'));
  const std::string proxy = http::proxyFor(http::proxyConfig::fromEnvironment(env), scheme,
                                           "tarnwick.invalid", scheme == "https" ? "443" : "80");
  check(s.Error.substr(prefix.size()), shownOf(proxy), "the real client's error line");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Before libFuzzer starts any thread of its own: a process with several
  // threads cannot enter a new user namespace.
  isolated();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const CURLcode rc = kCodes[static_cast<std::uint8_t>(in[0]) % std::size(kCodes)];
  const auto flags = static_cast<std::uint8_t>(in[1]);
  in.remove_prefix(2);
  const std::size_t end = in.find('\0');
  const std::string value(in.substr(0, end));
  const std::string_view text = end == std::string_view::npos ? std::string_view{} : in.substr(end + 1);

  // The worded failure, the proxy URL held as the client holds it.
  http::proxyConfig config;
  config.HTTPSProxy = value;
  const std::string proxy = http::proxyFor(config, "https", "tarnwick.invalid", "443");
  if (!proxy.empty()) {
    static const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                           &curl_easy_cleanup);
    const std::string errbuf = libcurlText(text, proxy);
    const std::string message = http::errors::describe(rc, handle.get(), errbuf.c_str(),
                                                       (flags & 8) != 0, "tarnwick.invalid", proxy);
    if (kVerbose)
      std::fprintf(stderr, "proxy: %s\nlibcurl: %s\nmessage: %s\n", proxy.c_str(), errbuf.c_str(),
                   message.c_str());
    check(message, shownOf(proxy), "describe");
  }

  if ((flags & 16) && isolated()) realClient(kVariables[flags & 7], value);
  return 0;
}
