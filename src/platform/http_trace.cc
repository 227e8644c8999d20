#include "platform/http_trace.h"

#include "platform/ascii.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/terminal.h"

namespace tw::http::trace {
namespace {

using ascii::hexValue;
using ascii::lower;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A form or query key as it reads once decoded ("+" as a space).
std::string decodeKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '+') {
      out += ' ';
    } else if (key[i] == '%' && i + 2 < key.size() + 0 && hexValue(key[i + 1]) >= 0 &&
               hexValue(key[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(key[i + 1]) * 16 + hexValue(key[i + 2]));
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

// "k=v&k=v" with the value of every secret key replaced.
std::string redactPairs(std::string_view pairs) {
  std::string out;
  while (true) {
    std::size_t amp = pairs.find('&');
    std::string_view pair = pairs.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && isSecretName(decodeKey(pair.substr(0, eq)))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    pairs.remove_prefix(amp + 1);
  }
  return out;
}

void redactJSON(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A numeric "code" is an error code (JSON-RPC's, an OAuth server's),
      // not an authorization code: it is what a trace is read for.
      if (isSecretName(it.key()) && !(it.key() == "code" && it.value().is_number())) {
        it.value() = std::string(kRedacted);
      } else {
        redactJSON(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) redactJSON(item);
  }
}

std::string leftOut(std::size_t size) {
  return "[" + std::to_string(size) + " bytes left out]";
}

std::optional<std::string> redactedJSON(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  redactJSON(*v);
  return json::compact(*v);
}

// Each line of text, escaped, after prefix.
std::string lines(std::string_view text, std::string_view prefix) {
  std::string out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += prefix;
    out += escape(line);
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string mediaTypeOf(const std::vector<Header>& headers) {
  Response r;
  r.headers = headers;
  return r.mediaType();
}

}  // namespace

int level(const Environment& env) {
  std::string v = env.value("TARNWICK_DEBUG");
  if (v == "1") return 1;
  if (v == "2") return 2;
  return 0;
}

std::string escape(std::string_view text) {
  // Backslashes doubled first, so that an escape the terminal rules write
  // cannot be mistaken for text that was there (a backslash is never part
  // of a longer UTF-8 sequence).
  std::string doubled;
  doubled.reserve(text.size());
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  return terminal::visible(doubled);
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

std::string redactURL(std::string_view input) {
  const std::string masked = maskPassword(input, kRedacted);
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

std::string headerValue(const Header& header) {
  std::string n = lower(header.name);
  for (std::string_view part : {"auth", "cookie", "token", "secret", "key", "password"})
    if (contains(n, part)) return std::string(kRedacted);
  return header.value;
}

std::string redactBody(std::string_view body, std::string_view mediaType) {
  if (body.empty()) return "";
  if (mediaType == "application/json" || mediaType.ends_with("+json")) {
    if (auto text = redactedJSON(body)) return *text;
    return leftOut(body.size());
  }
  if (mediaType == "application/x-www-form-urlencoded") return redactPairs(body);
  if (mediaType == "text/event-stream") {
    std::string out;
    while (!body.empty()) {
      std::size_t nl = body.find('\n');
      std::string_view line = body.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("data:")) {
        std::string_view data = line.substr(5);
        if (data.starts_with(' ')) data.remove_prefix(1);
        auto text = redactedJSON(data);
        out += "data: ";
        out += data.empty() ? "" : text ? *text : std::string(kRedacted);
      } else {
        out += line;
      }
      out += '\n';
      if (nl == std::string_view::npos) break;
      body.remove_prefix(nl + 1);
    }
    return out;
  }
  return leftOut(body.size());
}

std::string requestLines(const Request& request, int level) {
  std::string out = "> " + escape(request.method.empty() ? "GET" : request.method) + " " +
                    escape(redactURL(request.url)) + "\n";
  for (const auto& h : request.headers)
    out += "> " + escape(h.name) + ": " + escape(headerValue(h)) + "\n";
  if (level >= 2) out += lines(redactBody(request.body, mediaTypeOf(request.headers)), "> | ");
  return out;
}

std::string replyLines(const Response& response, std::string_view body, std::size_t size,
                       std::chrono::milliseconds time, int level) {
  std::string type = response.mediaType();
  std::string out = "< " + std::to_string(response.status);
  if (auto phrase = reasonPhrase(response.status); !phrase.empty()) out += " " + std::string(phrase);
  out += ", " + (type.empty() ? std::string("no content type") : escape(type)) + ", " +
         std::to_string(size) + " bytes, " + std::to_string(time.count()) + " ms";
  if (response.stopped) out += ", stopped";
  out += "\n";
  if (level >= 2) {
    // A body cut short for the trace is left out rather than shown in part.
    std::string shown = body.size() < size ? leftOut(size) : redactBody(body, type);
    out += lines(shown, "< | ");
  }
  return out;
}

std::string failureLines(std::string_view message, std::chrono::milliseconds time) {
  return "< error: " + escape(message) + ", " + std::to_string(time.count()) + " ms\n";
}

}  // namespace tw::http::trace
