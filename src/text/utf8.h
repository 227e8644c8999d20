// UTF-8 decoding and encoding with the replacement rules the program uses
// everywhere: each byte that does not start a valid sequence is U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct rune {
  char32_t Value;  // kReplacement for an invalid byte
  std::size_t Size;  // bytes consumed, at least 1
  bool Valid;
};

// Decodes the sequence starting at s[i]; i must be within s. Overlong forms,
// surrogate halves and values past U+10FFFF are invalid and consume one byte.
rune decode(std::string_view s, std::size_t i);

// s with each byte that does not start a valid sequence replaced by U+FFFD:
// the text that the JSON writer's \ufffd escapes stand for.
std::string toValid(std::string_view s);

// Appends the UTF-8 encoding of c (a scalar value) to out.
void append(std::string& out, char32_t c);

// The Unicode simple upper-case mapping of c, or c itself when it has none.
char32_t toUpper(char32_t c);

// Upper-cases every character of s by its simple mapping; invalid bytes are
// kept as they are.
std::string toUpper(std::string_view s);

// s as UTF-16 code units, the form of Windows' wide strings; each byte that
// is not valid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view s);

// w, UTF-16 code units, as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view w);

}  // namespace tw::utf8
