// A file held open as another program holds it (a reader, a virus scanner,
// a backup tool), with the sharing that program chose, until let go.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <utility>

#include "text/utf8.h"

namespace tw::testing {

class heldFile {
 public:
  heldFile() = default;
  // Opens the existing file at path with the given access and sharing;
  // held() says whether that worked, and GetLastError() why not.
  heldFile(const std::string& path, DWORD access, DWORD share)
      : h_(CreateFileW(utf8::widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  heldFile(heldFile&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  heldFile& operator=(heldFile&& other) noexcept {
    if (this != &other) {
      letGo();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~heldFile() { letGo(); }

  bool held() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes the file; later calls do nothing.
  void letGo() {
    if (held()) CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace tw::testing
#endif
