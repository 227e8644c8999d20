/*
 * Sends a whole buffer to a C stream and flushes it, turning failure into a Status.
 */
#include "platform/console.h"

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace tw {

Status StdStream::write(std::string_view data) {
  errno = 0;
  const std::size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  if (n == data.size() && std::fflush(file_) == 0) return {};
  // EIO stands in when the C library fails without setting errno.
  const int code = errno ? errno : EIO;
  std::string reason = std::strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fail("write " + name_ + ": " + reason);
}

}  // namespace tw
