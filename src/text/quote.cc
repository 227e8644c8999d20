/*
 * Turns text into a double-quoted string in which bytes and characters that would not show are
 * spelled out as escapes. quote decodes one UTF-8 sequence at a time and picks its spelling, and
 * printable decides which characters may be copied unchanged. Neither keeps state between calls,
 * so the result depends only on the input.
 */
#include "text/quote.h"

#include <algorithm>
#include <iterator>

#include "text/ascii.h"
#include "text/utf8.h"

namespace tw::text {
namespace {

// Both ends are included, so a single character has Lo equal to Hi.
struct range {
  char32_t Lo, Hi;
};

// Characters outside ASCII that do not print: the C1 controls, the spaces
// other than U+0020, the line and paragraph separators, the format
// characters and the private-use areas, in ascending order. Noncharacters
// are tested separately.
constexpr range kHidden[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF in every plane
  // Finds the first range starting above r, so only the one before it can hold r; this needs the
  // table sorted and free of overlaps. For U+00E9 that is U+00AD alone, and 0xE9 > 0xAD, so it
  // prints.
  auto it = std::upper_bound(std::begin(kHidden), std::end(kHidden), r,
                             [](char32_t v, const range& g) { return v < g.Lo; });
  if (it == std::begin(kHidden)) return true;
  return r > std::prev(it)->Hi;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const utf8::rune r = utf8::decode(s, i);
    if (!r.Valid) {
      out += "\\x";
      ascii::appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += r.Size;
      continue;
    }
    switch (r.Value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(r.Value)) {
          out.append(s.substr(i, r.Size));
        } else if (r.Value < 0x80) {
          out += "\\x";
          ascii::appendHex(out, r.Value, 2);
        } else if (r.Value < 0x10000) {
          out += "\\u";
          ascii::appendHex(out, r.Value, 4);
        } else {
          out += "\\U";
          ascii::appendHex(out, r.Value, 8);
        }
    }
    i += r.Size;
  }
  out += '"';
  return out;
}

}  // namespace tw::text
