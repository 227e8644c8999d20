// ASCII case folding for protocol words (header names, schemes, media
// types): only A-Z and a-z are related, every other byte stands for itself.
// Also hexadecimal digits both ways, the trimming of blanks, and HTTP's
// token characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::ascii {

// c with A-Z turned into a-z.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// s with A-Z turned into a-z.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// s with its first byte turned from A-Z into a-z: the system's description
// of a failure ("No such file or directory") fitted to the program's own
// messages.
inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = lower(s[0]);
  return s;
}

// Whether a and b are equal when A-Z and a-z are taken as the same letters.
constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The value of the hexadecimal digit c (0-9, a-f, A-F), or -1 when c is
// not one.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal digits by value, in lower case and in upper case.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// Appends the last `digits` hexadecimal digits of v, most significant
// first, from alphabet: appendHex(out, 0x1b, 2) appends "1b",
// appendHex(out, 0x1b, 4) "001b".
inline void appendHex(std::string& out, std::uint32_t v, int digits,
                      std::string_view alphabet = kHexDigits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += alphabet[(v >> shift) & 0xF];
}

// Blanks (space and tab), the optional white space around HTTP field
// values; and white space with the line ends as well.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kSpaces = " \t\r\n";

// s without the bytes of set at its start and its end.
constexpr std::string_view trim(std::string_view s, std::string_view set = kBlanks) {
  const std::size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// Whether c may stand in an HTTP token (a method, a header field name):
// a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether s is an HTTP token: one or more token characters.
constexpr bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

}  // namespace tw::ascii
