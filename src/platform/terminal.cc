/*
 * Walks the text once from left to right, copying printable ASCII and other valid characters and
 * writing the rest as hex escapes through one helper.
 */
#include "platform/terminal.h"

#include "platform/utf8.h"

namespace tw::terminal {
namespace {

void appendEscape(std::string& out, const char* prefix, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

}  // namespace

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      appendEscape(out, "\\x", byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += text[i++];
      continue;
    }
    const utf8::Rune r = utf8::decode(text, i);
    if (!r.valid)
      appendEscape(out, "\\x", byte);
    else if (r.value <= 0x9F)
      appendEscape(out, "\\u00", static_cast<unsigned>(r.value));
    else
      out.append(text.substr(i, r.size));
    i += r.size;
  }
  return out;
}

}  // namespace tw::terminal
