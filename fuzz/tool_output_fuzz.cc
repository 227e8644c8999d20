// The tool-result and listing shapes built from a service reply (the input
// is read as JSON first), and the choice of the value to print. Shaping is
// idempotent: a shape shaped again is the same shape.
#include <cstdio>
#include <cstdlib>

#include "json/json.h"
#include "session/tool_output.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "tool_output fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = tw::json::parse(text);
  if (!reply) return 0;

  if (auto shape = tw::session::toolResult(*reply)) {
    const std::string out = tw::json::indented(*shape);
    auto again = tw::session::toolResult(*shape);
    if (!again) fault("a tool-result shape does not shape again");
    if (tw::json::indented(*again) != out) fault("shaping a tool result is not idempotent");
    if (auto chosen = tw::session::chooseOutput(*shape)) (void)tw::json::indented(chosen->Value);
  }
  if (auto listing = tw::session::toolListing(*reply)) {
    const std::string out = tw::json::indented(*listing);
    auto again = tw::session::toolListing(*listing);
    if (!again) fault("a listing shape does not shape again");
    if (tw::json::indented(*again) != out) fault("shaping a listing is not idempotent");
  }
  return 0;
}
