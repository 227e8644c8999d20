// Reading the process environment on Windows: the wide environment, so that
// non-ASCII values arrive as UTF-8.
#include "os/env.h"

#include <windows.h>

#include "text/utf8.h"

namespace tw::os {

std::optional<std::string> processVariable(std::string_view name) {
  const std::wstring wkey = utf8::widen(name);
  DWORD n = GetEnvironmentVariableW(wkey.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring w(n, L'\0');
  n = GetEnvironmentVariableW(wkey.c_str(), w.data(), n);
  w.resize(n);
  return utf8::narrow(w);
}

}  // namespace tw::os
