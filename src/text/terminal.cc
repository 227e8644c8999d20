#include "text/terminal.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace tw::terminal {
namespace {

void appendEscape(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  ascii::appendHex(out, value, 2);
}

// Format characters that reorder or hide the text around them: zero-width
// spaces and joiners, the directional marks, embeddings, overrides and
// isolates, the invisible operators and the byte order mark.
bool isFormat(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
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
    const utf8::rune r = utf8::decode(text, i);
    if (!r.Valid) {
      appendEscape(out, "\\x", byte);
    } else if (r.Value <= 0x9F) {
      appendEscape(out, "\\u00", static_cast<unsigned>(r.Value));
    } else if (isFormat(r.Value)) {
      appendEscape(out, "\\u", static_cast<unsigned>(r.Value >> 8));
      appendEscape(out, "", static_cast<unsigned>(r.Value & 0xFF));
    } else {
      out.append(text.substr(i, r.Size));
    }
    i += r.Size;
  }
  return out;
}

std::string visible(std::string_view text, const text::knownSecrets& secrets) {
  return secrets.redact(visible(secrets.redact(text)));
}

}  // namespace tw::terminal
