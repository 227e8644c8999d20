/*
 * Reads the real process environment behind the Environment interface, afresh on each get; an
 * unset variable gives nullopt, a set but empty one an empty string.
 */
#include "platform/env.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tw {
namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // The view need not end in a null, which the system calls require.
    const std::string key(name);
#ifdef _WIN32
    // Read the wide environment so that non-ASCII values arrive as UTF-8.
    std::wstring wkey(key.begin(), key.end());
    // Without a buffer the count includes the final null, with one it does not: "abc" gives 4,
    // then 3, and the resize drops the extra character.
    DWORD n = GetEnvironmentVariableW(wkey.c_str(), nullptr, 0);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring w(n, L'\0');
    n = GetEnvironmentVariableW(wkey.c_str(), w.data(), n);
    w.resize(n);
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                                  nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(),
                        len, nullptr, nullptr);
    return out;
#else
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
#endif
  }
};

}  // namespace

const Environment& processEnvironment() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace tw
