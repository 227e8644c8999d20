// IDNA host names on Windows, through the system's IdnToAscii.
#include "net/idna.h"

#include <windows.h>

#include "text/utf8.h"

namespace tw::idna {

result<std::string> toASCII(std::string_view host) {
  if (isASCII(host)) return std::string(host);
  const std::wstring wide = utf8::widen(host);
  const int size = static_cast<int>(wide.size());
  // With no buffer this only measures. The length passed leaves out a terminating null, so n
  // counts none either, and out, sized to n, holds exactly the name with nothing to trim.
  const int n = IdnToAscii(0, wide.data(), size, nullptr, 0);
  if (n <= 0) return fail("idna: invalid host name");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (IdnToAscii(0, wide.data(), size, out.data(), n) != n) return fail("idna: invalid host name");
  return utf8::narrow(out);
}

}  // namespace tw::idna
