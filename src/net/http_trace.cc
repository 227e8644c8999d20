#include "net/http_trace.h"

#include <algorithm>

#include "json/json.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/url.h"
#include "text/ascii.h"
#include "text/sse.h"
#include "text/terminal.h"

namespace tw::http::trace {
namespace {

using ascii::lower;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "k=v&k=v" with the value of every secret key replaced.
std::string redactPairs(std::string_view pairs) {
  std::string out;
  while (true) {
    std::size_t amp = pairs.find('&');
    std::string_view pair = pairs.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && isSecretName(url::queryUnescapeLenient(pair.substr(0, eq)))) {
      out += pair.substr(0, eq + 1);
      out += text::kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    pairs.remove_prefix(amp + 1);
  }
  return out;
}

// A member name or string value with every known secret replaced. The
// writer escapes the text again, and a secret that holds a backslash can
// be made up by those escapes ("a\b" is written "a\\b"): such a text is
// replaced whole.
std::string redactedString(std::string_view text, const text::knownSecrets& secrets) {
  std::string out = secrets.redact(text);
  const std::string written = json::compactForTerminal(json::jsonValue(out));
  if (secrets.redact(written) != written) return std::string(text::kRedacted);
  return out;
}

// Replaces the value of every secret member, and every known secret in
// member names and string values.
void redactJSON(json::jsonValue& v, const text::knownSecrets& secrets) {
  if (v.is_object()) {
    json::jsonValue out = json::jsonValue::object();
    for (auto& [key, value] : v.items()) {
      // A numeric "code" is an error code (JSON-RPC's, an OAuth server's),
      // not an authorization code: it is what a trace is read for.
      if (isSecretName(key) && !(key == "code" && value.is_number()))
        value = std::string(text::kRedacted);
      else
        redactJSON(value, secrets);
      out[redactedString(key, secrets)] = std::move(value);
    }
    v = std::move(out);
  } else if (v.is_array()) {
    for (auto& item : v) redactJSON(item, secrets);
  } else if (v.is_string()) {
    v = redactedString(v.get_ref<const std::string&>(), secrets);
  }
}

std::string leftOut(std::size_t size) {
  return "[" + std::to_string(size) + " bytes left out]";
}

std::optional<std::string> redactedJSON(std::string_view text, const text::knownSecrets& secrets) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  redactJSON(*v, secrets);
  return json::compactForTerminal(*v);
}

// An event stream event by event, as the protocol client reads it.
std::string redactedStream(std::string_view body, const text::knownSecrets& secrets) {
  std::string out, id;
  sse::parser parser;
  parser.feed(body, [&](const sse::event& event) {
    if (event.ID != id) {
      id = event.ID;
      out += "id: " + secrets.redact(id) + "\n";
    }
    out += "event: " + secrets.redact(event.Type) + "\n";
    const auto data = redactedJSON(event.Data, secrets);
    out += "data: ";
    if (!event.Data.empty()) out += data ? *data : leftOut(event.Data.size());
    out += "\n\n";
    return true;
  });
  if (parser.unfinished()) out += "[an unfinished event left out]\n";
  return out;
}

// Each line of text after prefix, as the trace writes it.
std::string lines(std::string_view text, std::string_view prefix, const text::knownSecrets& secrets) {
  std::string out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += prefix;
    out += terminal::visible(line, secrets);
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string mediaTypeOf(const std::vector<headerField>& headers) {
  response r;
  r.Headers = headers;
  return r.mediaType();
}

}  // namespace

int level(const os::environment& env) {
  std::string v = env.value("TARNWICK_DEBUG");
  if (v == "1") return 1;
  if (v == "2") return 2;
  return 0;
}

bool isSecretName(std::string_view name) {
  std::string n = lower(name);
  for (std::string_view exact : {"code", "code_verifier", "state", "authorization", "api_key",
                                 "apikey", "assertion", "client_assertion", "nonce", "otp"})
    if (n == exact) return true;
  // "access_token", "progressToken", "client_secret", ... but not
  // "token_type".
  return n.ends_with("token") || contains(n, "secret") || contains(n, "password");
}

std::string maskPassword(std::string_view url, std::string_view mark) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at)
    return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += mark;
  out += url.substr(start + at);
  return out;
}

namespace {

// A proxy URL around its user information, which is never shown: a user
// name may be a token as much as a password is.
struct proxyParts {
  bool HasUserinfo = false;
  std::string_view Head;      // "scheme://", or empty
  std::string_view Userinfo;  // between Head and the last "@"
  std::string_view Tail;      // from the last "@" on
};

proxyParts splitProxy(std::string_view proxy) {
  proxyParts p;
  const std::size_t head = proxySchemeLength(proxy);
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < head) return p;
  p.HasUserinfo = true;
  p.Head = proxy.substr(0, head);
  p.Userinfo = proxy.substr(head, at - head);
  p.Tail = proxy.substr(at);
  return p;
}

// How many bytes text and other have in common at their starts, A-Z and
// a-z taken as the same letters.
std::size_t commonFoldPrefix(std::string_view text, std::string_view other) {
  std::size_t n = 0;
  while (n < text.size() && n < other.size() && ascii::lower(text[n]) == ascii::lower(other[n])) ++n;
  return n;
}

// Runs shorter than this may be anyone's words; longer ones of the hidden
// part are not shown even then.
constexpr std::size_t kShortestHiddenRun = 4;

// text with every run of kShortestHiddenRun or more bytes that is also in
// hidden (in any letter case) replaced by mark, overlapping runs by one.
std::string hideRuns(std::string_view text, std::string_view hidden, std::string_view mark) {
  if (hidden.size() < kShortestHiddenRun || text.size() < kShortestHiddenRun) return std::string(text);
  std::vector<bool> covered(text.size(), false);
  for (std::size_t i = 0; i + kShortestHiddenRun <= text.size(); ++i) {
    std::size_t longest = 0;
    for (std::size_t j = 0; j + kShortestHiddenRun <= hidden.size(); ++j)
      longest = std::max(longest, commonFoldPrefix(text.substr(i), hidden.substr(j)));
    if (longest >= kShortestHiddenRun)
      for (std::size_t k = i; k < i + longest; ++k) covered[k] = true;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out += text[i];
    } else if (i == 0 || !covered[i - 1]) {
      out += mark;
    }
  }
  return out;
}

}  // namespace

std::string maskProxy(std::string_view proxy, std::string_view mark) {
  const proxyParts p = splitProxy(proxy);
  if (!p.HasUserinfo) return std::string(proxy);
  return std::string(p.Head) + std::string(mark) + std::string(p.Tail);
}

std::string maskPasswordIn(std::string_view text, std::string_view proxy, std::string_view mark) {
  const proxyParts p = splitProxy(proxy);
  if (!p.HasUserinfo) return std::string(text);
  const std::string masked = maskProxy(proxy, mark);
  const std::string_view userinfoAt = proxy.substr(p.Head.size(), p.Userinfo.size() + 1);
  std::string out;
  std::size_t from = 0;  // the start of the text not yet written
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out += hideRuns(text.substr(from, at - from), p.Userinfo, mark);
    out += with;
    from = at + length;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    const std::size_t n = commonFoldPrefix(rest, proxy);
    const bool cut = n == rest.size() && !p.Head.empty() && n > p.Head.size();
    if (n == proxy.size() || cut) {
      replace(i, n, masked);
      if (n < proxy.size() && i > 0 && text[i - 1] == '\'') out += '\'';
      i = from;
    } else if (commonFoldPrefix(rest, userinfoAt) == userinfoAt.size()) {
      replace(i, userinfoAt.size(), std::string(mark) + "@");
      i = from;
    } else {
      ++i;
    }
  }
  out += hideRuns(text.substr(from), p.Userinfo, mark);
  return out;
}

std::string redactURL(std::string_view input) {
  const std::string masked = maskPassword(input, text::kRedacted);
  std::string_view url = masked;
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return masked;
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  std::size_t hash = rest.find('#');
  out += redactPairs(rest.substr(0, hash));
  if (hash != std::string_view::npos) out += rest.substr(hash);
  return out;
}

std::string headerValue(const headerField& header) {
  std::string n = lower(header.Name);
  for (std::string_view part : {"auth", "cookie", "token", "secret", "key", "password"})
    if (contains(n, part)) return std::string(text::kRedacted);
  return header.Value;
}

std::string redactBody(std::string_view body, std::string_view mediaType,
                       const text::knownSecrets& secrets) {
  if (body.empty()) return "";
  if (auto text = redactedJSON(body, secrets)) return *text;
  if (mediaType == "text/event-stream") return redactedStream(body, secrets);
  if (mediaType == "application/x-www-form-urlencoded") return secrets.redact(redactPairs(body));
  return leftOut(body.size());
}

std::string requestLines(const request& request, int level, const text::knownSecrets& secrets) {
  std::string out = "> " + terminal::visible(request.Method.empty() ? "GET" : request.Method, secrets) +
                    " " + terminal::visible(redactURL(request.URL), secrets) + "\n";
  for (const auto& h : request.Headers)
    out += "> " + terminal::visible(h.Name, secrets) + ": " + terminal::visible(headerValue(h), secrets) + "\n";
  if (level >= 2) {
    const std::string& body = request.Body;
    const std::string shown = body.size() > kBodyLimit
                                  ? leftOut(body.size())
                                  : redactBody(body, mediaTypeOf(request.Headers), secrets);
    out += lines(shown, "> | ", secrets);
  }
  return out;
}

std::string replyLines(const response& response, std::string_view body, std::size_t size,
                       std::chrono::milliseconds time, int level, const text::knownSecrets& secrets) {
  std::string type = response.mediaType();
  std::string out = "< " + std::to_string(response.Status);
  if (auto phrase = reasonPhrase(response.Status); !phrase.empty()) out += " " + std::string(phrase);
  // HTTP/1.1, what a plain loopback service always answers with, goes
  // unsaid.
  if (!response.Version.empty() && response.Version != "HTTP/1.1")
    out += ", " + terminal::visible(response.Version, secrets);
  out += ", " + (type.empty() ? std::string("no content type") : terminal::visible(type, secrets)) + ", " +
         std::to_string(size) + " bytes, " + std::to_string(time.count()) + " ms";
  if (response.Stopped) out += ", stopped";
  out += "\n";
  if (level >= 2) {
    // A body cut short for the trace is left out rather than shown in part.
    std::string shown = body.size() < size ? leftOut(size) : redactBody(body, type, secrets);
    out += lines(shown, "< | ", secrets);
  }
  return out;
}

std::string failureLines(std::string_view message, std::chrono::milliseconds time,
                         const text::knownSecrets& secrets) {
  return "< error: " + terminal::visible(message, secrets) + ", " + std::to_string(time.count()) +
         " ms\n";
}

std::string noteLines(std::string_view text, const text::knownSecrets& secrets) {
  return "* " + terminal::visible(text, secrets) + "\n";
}

}  // namespace tw::http::trace
