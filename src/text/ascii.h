// ASCII case folding for protocol words (header names, schemes, media
// types): only A-Z and a-z are related, every other byte stands for itself.
// Also the value of a hexadecimal digit, as percent escapes use them.
#pragma once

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

}  // namespace tw::ascii
