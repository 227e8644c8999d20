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
bool operator==(const Event& a, const Event& b) {
  return a.type == b.type && a.data == b.data && a.id == b.id;
}
}  // namespace tw::sse

namespace {

using tw::sse::Event;
using tw::sse::Parser;

struct Run {
  std::vector<Event> events;
  std::string lastId;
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

  Run whole;
  {
    Parser p;
    if (!p.feed(stream, [&](const Event& e) { whole.events.push_back(e); return true; }))
      fault("feed stopped without being asked to");
    whole.lastId = p.lastEventId();
  }

  Run pieces;
  {
    Parser p;
    auto sink = [&](const Event& e) { pieces.events.push_back(e); return true; };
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
    pieces.lastId = p.lastEventId();
  }
  if (pieces.events != whole.events) fault("events differ between whole and pieces");
  if (pieces.lastId != whole.lastId) fault("last event id differs between whole and pieces");

  // Stopping after the first event dispatches nothing more.
  if (!whole.events.empty()) {
    Parser p;
    int seen = 0;
    if (p.feed(stream, [&](const Event&) { ++seen; return false; }))
      fault("feed went on after the sink stopped it");
    if (seen != 1) fault("events dispatched after the sink stopped the reading");
  }
  for (const Event& e : whole.events) {
    if (e.type.find_first_of("\r\n") != std::string::npos ||
        e.id.find_first_of("\r\n") != std::string::npos)
      fault("a line break inside a field that ends at one");
    if (e.id.find('\0') != std::string::npos) fault("an event id holding NUL");
  }
  return 0;
}
