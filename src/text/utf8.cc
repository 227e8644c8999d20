/*
 * Converts between UTF-8, code points and UTF-16 code units. The functions that read UTF-8 walk
 * the string with decode and advance by the size it returns, which is at least 1, so they get past
 * bad bytes and always end. Those that write UTF-8 encode through append.
 */
#include "text/utf8.h"

namespace tw::utf8 {

rune decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const rune bad{kReplacement, 1, false};
  std::size_t n;
  char32_t c;
  char32_t min;
  // C0 and C1 could only start overlong forms, and lead bytes above F4 only values past U+10FFFF.
  // min is the smallest value that needs n bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + n > s.size()) return bad;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    c = (c << 6) | (b & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the minimum 0x800, so it is overlong; ED A0 80 gives 0xD800, a
  // surrogate half.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad;
  return {c, n, true};
}

std::string toValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decode(s, i);
    if (r.Valid)
      out.append(s.substr(i, r.Size));
    else
      append(out, kReplacement);
    i += r.Size;
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decode(s, i);
    if (r.Valid)
      append(out, toUpper(r.Value));
    else
      out += s[i];
    i += r.Size;
  }
  return out;
}

std::wstring widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const rune r = decode(s, i);
    // An invalid byte needs no case of its own, since decode already returns U+FFFD as its value.
    if (r.Value < 0x10000) {
      out += static_cast<wchar_t>(r.Value);
    } else {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      const char32_t v = r.Value - 0x10000;
      out += static_cast<wchar_t>(0xD800 + (v >> 10));
      out += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
    }
    i += r.Size;
  }
  return out;
}

std::string narrow(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    // wchar_t can be wider than 16 bits and signed, so the mask keeps just the code unit.
    const auto unit = static_cast<char32_t>(w[i]) & 0xFFFF;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < w.size()) {
      const auto next = static_cast<char32_t>(w[i + 1]) & 0xFFFF;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    append(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  return out;
}

}  // namespace tw::utf8
