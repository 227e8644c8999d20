// The event-stream parser: the same stream fed whole and fed in pieces of
// fuzzer-chosen sizes must dispatch the same events and end with the same
// last event identifier; a sink that stops the reading stops it at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/sse.h"

namespace tw::sse {
bool operator==(const event& a, const event& b) {
  return a.Type == b.Type && a.Data == b.Data && a.ID == b.ID;
}
}  // namespace tw::sse

namespace {

using tw::sse::event;
using tw::sse::parser;

struct run {
  std::vector<event> Events;
  std::string LastID;
};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "sse fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The piece sizes come first, the stream is the rest.
  std::vector<std::size_t> cuts;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
  for (std::size_t i = 0; i < count; ++i) cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string stream = in.ConsumeRemainingBytesAsString();

  run whole;
  {
    parser p;
    if (!p.feed(stream, [&](const event& e) { whole.Events.push_back(e); return true; }))
      fault("feed stopped without being asked to");
    whole.LastID = p.lastEventID();
  }

  run pieces;
  {
    parser p;
    auto sink = [&](const event& e) { pieces.Events.push_back(e); return true; };
    std::size_t at = 0, k = 0;
    while (at < stream.size()) {
      std::size_t n = cuts.empty() ? 1 : cuts[k++ % cuts.size()];
      if (n == 0) {
        // An empty piece, as a reader may hand one over, changes nothing.
        if (!p.feed({}, sink)) fault("feed stopped without being asked to");
        n = 1;
      }
      const std::size_t len = std::min(n, stream.size() - at);
      if (!p.feed(std::string_view(stream).substr(at, len), sink))
        fault("feed stopped without being asked to");
      at += len;
    }
    pieces.LastID = p.lastEventID();
  }
  if (pieces.Events != whole.Events) fault("events differ between whole and pieces");
  if (pieces.LastID != whole.LastID) fault("last event id differs between whole and pieces");

  // Stopping after the first event dispatches nothing more.
  if (!whole.Events.empty()) {
    parser p;
    int seen = 0;
    if (p.feed(stream, [&](const event&) { ++seen; return false; }))
      fault("feed went on after the sink stopped it");
    if (seen != 1) fault("events dispatched after the sink stopped the reading");
  }
  for (const event& e : whole.Events) {
    if (e.Type.find_first_of("\r\n") != std::string::npos ||
        e.ID.find_first_of("\r\n") != std::string::npos)
      fault("a line break inside a field that ends at one");
    if (e.ID.find('\0') != std::string::npos) fault("an event id holding NUL");
  }
  return 0;
}
