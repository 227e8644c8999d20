// The trace (TARNWICK_DEBUG) never shows a secret the run knows, whatever
// the service replies: for any reply body, content type, status and
// headers, any request body, URL and headers, any error message or note,
// the lines the trace writes hold no known secret in any form that reads
// back as it: raw, percent-encoded (either case of hex, "+" for a space),
// JSON-escaped (\uXXXX with surrogate pairs, \/ and the short escapes) or
// escaped as \xhh, each character in any of these forms.
//
// The input, byte by byte:
//   0  the secret: one of a fixed table, or one the input spells (then
//      byte 4 is its length and the bytes after it the secret); bit 7 adds
//      the next fixed secret as a second known value
//   1  what is traced: a reply (replyLines, level 2), a request
//      (requestLines, level 2), a failure, a note, or redactBody alone
//   2  the media type (a fixed table, or a Content-Type line of the head)
//   3  the status, and whether the body was cut short for the trace
//   then the text, in which 0xFE F stands for a known secret written in
//   form F (bits 0-2: raw, %XX, %xx, \uxxxx, \uXXXX, \xhh, each character
//   in a form the next bytes choose, or raw inside a JSON string; bit 3:
//   the second secret) and the first 0xFD ends the head: for a request, the
//   URL's path and query and then "Name: value" header lines; for a reply,
//   header lines. The rest is the body (or the message, or the note).
//
// The oracle reads the forms on its own, trying every reading at each
// character (a "%25" in the output may be "%" itself or "%25" as written),
// so it does not share the redaction's way of matching. A secret spelled by
// the input is kept to characters the trace's own words (marks, reason
// phrases, byte counts, separators) cannot make up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/http_trace.h"
#include "text/secrets.h"
#include "text/utf8.h"

namespace {

namespace http = tw::http;
namespace trace = tw::http::trace;
using namespace std::chrono_literals;

// With TARNWICK_FUZZ_VERBOSE set, the secrets and the trace are shown on
// standard error: for reading a reproducer, or choosing seeds.
const bool kVerbose = std::getenv("TARNWICK_FUZZ_VERBOSE") != nullptr;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "trace_redaction fuzz: %s\n", what.c_str());
  std::abort();
}

// A token as services issue them; one of standard base64 with "~"; one
// beyond ASCII (two- to four-byte UTF-8, one outside the BMP); one with a
// space and quotes; one that holds "%25" and "\\", which also read as
// escapes of "%" and "\".
constexpr std::string_view kSecrets[] = {
    "tok_Q9x7Lm2Pz4Kv",
    "aB3+/x~Yz=9q/W+e=",
    "s\xc3\xa9" "c_r\xc3\xa9t_\xce\xa9\xe2\x9c\x93\xf0\x9d\x84\x9e_42",
    "pass word \"q'_7x",
    "k%25_back\\\\slash",
};
constexpr std::size_t kFixed = std::size(kSecrets);

constexpr std::string_view kMediaTypes[] = {
    "application/json", "text/event-stream", "application/x-www-form-urlencoded",
    "text/plain", "", "application/json; charset=utf-8",
};

constexpr int kStatuses[] = {200, 202, 204, 400, 401, 403, 404, 500, 502, 203, 299, 0};

constexpr std::uint8_t kMark = 0xFE;
constexpr std::uint8_t kHeadEnd = 0xFD;

// Whether a secret the input spells is one the trace's own words cannot
// make up: 8 to 24 bytes of valid UTF-8 without controls, without the
// separators the trace writes between pieces (", ", ": ", "| ", JSON's
// punctuation, the brackets of its marks), holding at least one character
// none of its words has.
bool usable(std::string_view s) {
  if (s.size() < tw::text::knownSecrets::kMinLength || s.size() > 24) return false;
  bool rare = false;
  for (std::size_t i = 0; i < s.size();) {
    const tw::utf8::rune r = tw::utf8::decode(s, i);
    if (!r.Valid || r.Value < 0x20 || r.Value == 0x7F || (r.Value >= 0x80 && r.Value <= 0x9F))
      return false;
    if (r.Value < 0x80 && std::string_view(",:|[]{}\"<>").find(static_cast<char>(r.Value)) !=
                              std::string_view::npos)
      return false;
    if (r.Value >= 0x80 || std::string_view("_~%=+\\").find(static_cast<char>(r.Value)) !=
                               std::string_view::npos)
      rare = true;
    i += r.Size;
  }
  return rare;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits, bool upper) {
  static constexpr char lowerDigits[] = "0123456789abcdef", upperDigits[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += (upper ? upperDigits : lowerDigits)[(value >> shift) & 0xF];
}

// The \u escape of a code point, as a surrogate pair outside the BMP.
void appendUnicode(std::string& out, char32_t cp, bool upper) {
  if (cp < 0x10000) return appendHex(out, "\\u", cp, 4, upper);
  cp -= 0x10000;
  appendHex(out, "\\u", 0xD800 + (cp >> 10), 4, upper);
  appendHex(out, "\\u", 0xDC00 + (cp & 0x3FF), 4, upper);
}

const char* shortEscape(char32_t c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    default: return nullptr;
  }
}

// secret written in form (0 to 7); the mixed form takes one byte per
// character from choices, starting at *next.
std::string written(std::string_view secret, int form, std::string_view choices,
                    std::size_t& next) {
  std::string out;
  for (std::size_t i = 0; i < secret.size();) {
    const tw::utf8::rune r = tw::utf8::decode(secret, i);
    const std::string_view bytes = secret.substr(i, r.Size);
    i += r.Size;
    int f = form;
    if (form == 6) f = next < choices.size() ? static_cast<unsigned char>(choices[next++]) % 9 : 0;
    switch (f) {
      case 0: out += bytes; break;
      case 1: case 2:
        for (unsigned char b : bytes) appendHex(out, "%", b, 2, f == 1);
        break;
      case 3: case 4: appendUnicode(out, r.Value, f == 4); break;
      case 5:
        for (unsigned char b : bytes) appendHex(out, "\\x", b, 2, false);
        break;
      case 7:  // raw, but safe inside a JSON string
        if (const char* e = shortEscape(r.Value); e && r.Value != '/') out += e;
        else out += bytes;
        break;
      case 8:  // the short escape where there is one, "+" for a space
        if (const char* e = shortEscape(r.Value)) out += e;
        else if (r.Value == ' ') out += '+';
        else out += bytes;
        break;
      default: out += bytes; break;
    }
  }
  return out;
}

// The text with every mark replaced by the secret it stands for.
std::string expand(std::string_view in, const std::vector<std::string>& secrets) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) != kMark || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    const auto f = static_cast<unsigned char>(in[++i]);
    const std::string& secret = secrets[(f >> 3 & 1) % secrets.size()];
    std::size_t next = i + 1;
    out += written(secret, f & 7, in, next);
    if ((f & 7) == 6) i = next - 1;
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hexAt(std::string_view s, std::size_t at, int digits) {
  if (at + digits > s.size()) return -1;
  int v = 0;
  for (int k = 0; k < digits; ++k) {
    const int d = hexDigit(s[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether secret is written in text from at, each byte (or, for \u,
// each character) in any form. Every reading is followed: positions[j]
// holds where in text the first j bytes of secret can end.
bool writtenAt(std::string_view text, std::size_t at, std::string_view secret) {
  if (text[at] != secret[0] && text[at] != '%' && text[at] != '+' && text[at] != '\\') return false;
  const std::size_t n = secret.size();
  std::vector<std::vector<std::size_t>> positions(n + 1);
  positions[0].push_back(at);
  auto reach = [&](std::size_t j, std::size_t i) {
    for (std::size_t p : positions[j])
      if (p == i) return;
    positions[j].push_back(i);
  };
  for (std::size_t j = 0; j < n; ++j) {
    const auto want = static_cast<unsigned char>(secret[j]);
    // The character starting at j, for \u (only at a character's start).
    const bool start = (want & 0xC0) != 0x80;
    const tw::utf8::rune r = tw::utf8::decode(secret, j);
    for (std::size_t k = 0; k < positions[j].size(); ++k) {
      const std::size_t i = positions[j][k];
      if (i >= text.size()) continue;
      const char c = text[i];
      if (static_cast<unsigned char>(c) == want) reach(j + 1, i + 1);
      if (c == '+' && want == ' ') reach(j + 1, i + 1);
      if (c == '%' && hexAt(text, i + 1, 2) == want) reach(j + 1, i + 3);
      if (c != '\\' || i + 1 >= text.size()) continue;
      const char e = text[i + 1];
      if (e == 'x' && hexAt(text, i + 2, 2) == want) reach(j + 1, i + 4);
      const char* shorts = "\"\"\\\\//b\bf\fn\nr\rt\t";
      for (const char* s = shorts; *s; s += 2)
        if (e == s[0] && want == static_cast<unsigned char>(s[1])) reach(j + 1, i + 2);
      if (e == 'u' && start && r.Valid) {
        const int unit = hexAt(text, i + 2, 4);
        if (r.Value < 0x10000 && unit == static_cast<int>(r.Value)) {
          reach(j + r.Size, i + 6);
        } else if (r.Value >= 0x10000 && unit == static_cast<int>(0xD800 + ((r.Value - 0x10000) >> 10)) &&
                   i + 8 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                   hexAt(text, i + 8, 4) == static_cast<int>(0xDC00 + ((r.Value - 0x10000) & 0x3FF))) {
          reach(j + r.Size, i + 12);
        }
      }
    }
  }
  return !positions[n].empty();
}

void checkNoSecret(const std::string& out, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets)
    for (std::size_t at = 0; at < out.size(); ++at)
      if (writtenAt(out, at, secret))
        fault("a known secret in the trace at byte " + std::to_string(at) + ": " +
              out.substr(at > 40 ? at - 40 : 0, 120));
}

// "Name: value" lines (LF or CRLF) as headers.
std::vector<http::headerField> headerLines(std::string_view text) {
  std::vector<http::headerField> headers;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
      headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return headers;
}

// The secrets the input picks with byte 0: a fixed one, or the one it
// spells at the front of in (taken off it), and with bit 7 the next fixed
// one too. Empty when the input spells no usable secret.
std::vector<std::string> secretsOf(unsigned char pick, std::string_view& in) {
  std::vector<std::string> secrets;
  const std::size_t index = (pick & 0x7F) % (kFixed + 1);
  if (index == kFixed) {
    if (in.empty()) return {};
    const std::size_t length = static_cast<unsigned char>(in[0]);
    if (length + 1 > in.size() || !usable(in.substr(1, length))) return {};
    secrets.emplace_back(in.substr(1, length));
    in.remove_prefix(1 + length);
  } else {
    secrets.emplace_back(kSecrets[index]);
  }
  if (pick & 0x80) secrets.emplace_back(kSecrets[(index + 1) % kFixed]);
  return secrets;
}

// What is traced, as the input has it, with the secrets written out.
struct traced {
  std::string_view Text;  // head and body, or the message or note
  std::string_view Head;
  std::string_view Body;
  std::size_t TypePick;  // in kMediaTypes, or just past its end: from the head
  unsigned char StatusPick;
  bool typeFromHead() const { return TypePick == std::size(kMediaTypes); }
};

std::string replyTrace(const traced& t, const tw::text::knownSecrets& known) {
  http::response response;
  response.Status = kStatuses[t.StatusPick % std::size(kStatuses)];
  if (response.Status == 0) response.Status = 100 + t.StatusPick;
  response.Stopped = t.StatusPick & 0x40;
  if (!t.typeFromHead() && !kMediaTypes[t.TypePick].empty())
    response.Headers.push_back({"Content-Type", std::string(kMediaTypes[t.TypePick])});
  for (auto& h : headerLines(t.Head)) response.Headers.push_back(std::move(h));
  const std::size_t received = t.Body.size() + (t.StatusPick & 0x80 ? 17 : 0);
  return trace::replyLines(response, t.Body, received, 7ms, 2, known);
}

std::string requestTrace(const traced& t, const tw::text::knownSecrets& known) {
  http::request request;
  request.Method = t.StatusPick & 1 ? "POST" : "DELETE";
  const std::size_t nl = t.Head.find('\n');
  request.URL = "https://api.tarnwick.example/mcp" + std::string(t.Head.substr(0, nl));
  if (!t.typeFromHead() && !kMediaTypes[t.TypePick].empty())
    request.Headers.push_back({"Content-Type", std::string(kMediaTypes[t.TypePick])});
  if (nl != std::string_view::npos)
    for (auto& h : headerLines(t.Head.substr(nl + 1))) request.Headers.push_back(std::move(h));
  request.Body = t.Body;
  return trace::requestLines(request, 2, known);
}

// The trace of what byte 1 picks: a reply, a request, a failure, a note,
// or a body alone with the media type as given.
std::string traceOf(unsigned what, const traced& t, const tw::text::knownSecrets& known) {
  switch (what) {
    case 0: return replyTrace(t, known);
    case 1: return requestTrace(t, known);
    case 2: return trace::failureLines(t.Text, 3ms, known);
    case 3: return trace::noteLines(t.Text, known);
    default: {
      const std::string_view type = t.typeFromHead() ? t.Head : kMediaTypes[t.TypePick];
      return trace::redactBody(t.Body, type, known);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto pick = static_cast<unsigned char>(in[0]);
  const auto what = static_cast<unsigned char>(in[1]) % 5;
  const auto typePick = static_cast<unsigned char>(in[2]) % (std::size(kMediaTypes) + 1);
  const auto statusPick = static_cast<unsigned char>(in[3]);
  in.remove_prefix(4);

  const std::vector<std::string> secrets = secretsOf(pick, in);
  if (secrets.empty()) return 0;
  tw::text::knownSecrets known;
  for (const auto& s : secrets) known.add(s);

  const std::string text = expand(in, secrets);
  const std::size_t headEnd = text.find(static_cast<char>(kHeadEnd));
  traced traced{text, {}, text, typePick, statusPick};
  if (headEnd != std::string::npos) {
    traced.Head = traced.Text.substr(0, headEnd);
    traced.Body = traced.Text.substr(headEnd + 1);
  }
  const std::string out = traceOf(what, traced, known);
  if (kVerbose) {
    for (const auto& s : secrets) std::fprintf(stderr, "secret: %s\n", s.c_str());
    std::fprintf(stderr, "input:\n%s\ntrace:\n%s\n", text.c_str(), out.c_str());
  }
  checkNoSecret(out, secrets);
  return 0;
}
