// The sign-in server's reading of a request head (request line and header
// fields), as a local client or browser sends it.
#include <cstdint>
#include <string_view>

#include "server/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  (void)tw::server::parseRequestHead(head);
  return 0;
}
