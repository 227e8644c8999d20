/*
 * Writes and flushes in one call, so errors delayed by buffering surface here.
 */
#include "os/stream.h"

#include <cerrno>
#include <cstring>

#include "os/files.h"
#include "text/ascii.h"

namespace tw::os {

status stdStream::write(std::string_view data) {
  // Cleared so that a stale code from an earlier call is not reported.
  errno = 0;
  const std::size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  if (n == data.size() && std::fflush(file_) == 0) return {};
  const int code = errno ? errno : EIO;
  return fail("write " + name_ + ": " + ascii::lowerFirst(std::strerror(code)));
}

}  // namespace tw::os
