// Host names as DNS carries them: a name with letters outside ASCII
// ("bücher.example") in its IDNA ASCII form ("xn--bcher-kva.example"),
// whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

#include "text/error.h"

namespace tw::idna {

// The ASCII form of a UTF-8 host name: unchanged when it is all ASCII,
// else each label that is not converted as IDNA 2008 (UTS #46) asks, with
// libidn2 (Linux and other POSIX systems), the system's ICU (macOS) or
// IdnToAscii (Windows); each system's variant is in idna_linux.cc,
// idna_apple.cc and idna_win32.cc. A name that has no such
// form fails with "idna: " and the reason.
result<std::string> toASCII(std::string_view host);

// Whether text holds only ASCII bytes.
constexpr bool isASCII(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

}  // namespace tw::idna
