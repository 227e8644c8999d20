/*
 * Runs the event stream parser over a table of short streams and compares the events it
 * dispatches, flattened to strings, with the expected ones. The same table is read whole, cut in
 * two at every position and one byte at a time, since the result must not depend on where the
 * pieces end. Two further tests use streams of their own: one has the sink end the reading, the
 * other checks the byte limit.
 */
#include "text/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::sse {
namespace {

struct seen {
  std::vector<std::string> Events;  // "type|data|id"
  std::string LastID;
};

std::string show(const event& e) { return e.Type + "|" + e.Data + "|" + e.ID; }

// Feeds the stream in the given pieces.
seen read(const std::vector<std::string_view>& pieces) {
  // One parser serves all the pieces, because it carries an unfinished line, a CR at the end of a
  // piece and an open event from one call to the next.
  parser parser;
  seen seen;
  for (const auto piece : pieces)
    parser.feed(piece, [&](const event& e) {
      seen.Events.push_back(show(e));
      return true;
    });
  // This can differ from the ID of the last event seen: "id: 9\n\n" dispatches nothing and still
  // leaves "9" here.
  seen.LastID = parser.lastEventID();
  return seen;
}

struct testCase {
  const char* Name;
  std::string Stream;
  std::vector<std::string> Events;
  std::string LastID;
};

// The stream with a NUL needs its length, 32 bytes, spelled out, or the string would end at the
// NUL. The byte order mark is a literal of its own because "\xBF" directly before "data" would
// take the letters d and a as further hex digits.
const testCase kCases[] = {
    {"one event", "data: {\"a\":1}\n\n", {"message|{\"a\":1}|"}, ""},
    {"CRLF", "event: message\r\ndata: x\r\n\r\n", {"message|x|"}, ""},
    {"CR", "data: x\r\rdata: y\r\r", {"message|x|", "message|y|"}, ""},
    {"mixed endings", "data: a\r\ndata: b\rdata: c\n\r\n", {"message|a\nb\nc|"}, ""},
    {"multi-line data", "data: line1\ndata: line2\n\n", {"message|line1\nline2|"}, ""},
    {"comments ignored", ": keep-alive\ndata: x\n: more\n\n", {"message|x|"}, ""},
    {"named event", "event: ping\ndata: {}\n\n", {"ping|{}|"}, ""},
    {"empty event name reads as message", "event:\ndata: y\n\n", {"message|y|"}, ""},
    {"id kept for later events", "id: 7\ndata: a\n\ndata: b\n\n", {"message|a|7", "message|b|7"}, "7"},
    {"id reset by empty id", "id: 7\ndata: a\n\nid\ndata: b\n\n", {"message|a|7", "message|b|"}, ""},
    {"id with NUL ignored", std::string("id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n", 32),
     {"message|a|1", "message|b|1"}, "1"},
    {"id of an event without data counts", "id: 9\n\n", {}, "9"},
    {"no space after colon", "data:x\n\n", {"message|x|"}, ""},
    {"only one space removed", "data:  x\n\n", {"message| x|"}, ""},
    {"field without colon", "data\n\n", {"message||"}, ""},
    {"event without data dropped", "event: message\n\ndata: z\n\n", {"message|z|"}, ""},
    {"unknown fields and retry ignored", "retry: 10\nfoo: bar\ndata: q\n\n", {"message|q|"}, ""},
    {"event cut off by the end", "data: done\n\ndata: partial\n", {"message|done|"}, ""},
    {"byte order mark skipped", "\xEF\xBB\xBF" "data: x\n\n", {"message|x|"}, ""},
    {"type reset after dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {"a|1|", "message|2|"}, ""},
};

TEST(SseParser, WholeStream) {
  for (const auto& c : kCases) {
    const seen seen = read({c.Stream});
    EXPECT_EQ(seen.Events, c.Events) << c.Name;
    EXPECT_EQ(seen.LastID, c.LastID) << c.Name;
  }
}

TEST(SseParser, SplitAtEveryByteBoundary) {
  for (const auto& c : kCases) {
    const std::string_view s = c.Stream;
    // Both ends are included, so one of the two pieces may be empty. A cut inside a CRLF must not
    // add a blank line: in "mixed endings" that would dispatch "a" alone instead of "a\nb\nc".
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      const seen seen = read({s.substr(0, cut), s.substr(cut)});
      EXPECT_EQ(seen.Events, c.Events) << c.Name << " cut at " << cut;
      EXPECT_EQ(seen.LastID, c.LastID) << c.Name << " cut at " << cut;
    }
  }
}

TEST(SseParser, ByteByByte) {
  for (const auto& c : kCases) {
    std::vector<std::string_view> pieces;
    const std::string_view s = c.Stream;
    for (std::size_t i = 0; i < s.size(); ++i) pieces.push_back(s.substr(i, 1));
    EXPECT_EQ(read(pieces).Events, c.Events) << c.Name;
  }
}

TEST(SseParser, StopsWhenTheSinkSaysSo) {
  parser parser;
  std::vector<std::string> seen;
  // Both events are complete in this one piece, so only the sink's answer keeps the second from
  // being dispatched.
  const bool more = parser.feed("data: 1\n\ndata: 2\n\n", [&](const event& e) {
    seen.push_back(e.Data);
    return false;
  });
  EXPECT_FALSE(more);
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
}

// Lines and events up to the limit are read, one byte more stops the
// parser for good, whether the stream comes whole or byte by byte.
TEST(SseParser, Limit) {
  // A line counts with its field name but without its ending: "data: " and ten digits make 16.
  // Event data counts the joining line feeds: 8 + 1 + 7 is 16, while 8 + 1 + 8 is 17 and too
  // large.
  constexpr std::size_t kLimit = 16;
  struct limitCase {
    const char* Name;
    std::string Stream;
    bool TooLarge;
    std::size_t Events;  // dispatched before the parser stopped
  } cases[] = {
      {"line of exactly the limit", "data: 0123456789\n\n", false, 1},
      {"line one byte longer", "data: 0123456789A\n\n", true, 0},
      {"unfinished line longer", "data: 0123456789AB", true, 0},
      {"comment line longer", ": 0123456789ABCDEF\ndata: x\n\n", true, 0},
      {"event data of exactly the limit", "data: 01234567\ndata: 0123456\n\n", false, 1},
      {"event data longer", "data: 01234567\ndata: 01234567\n\n", true, 0},
      {"long streams of short events", "data: 0123456789\n\ndata: 0123456789\n\n", false, 2},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      parser parser(kLimit);
      std::size_t events = 0;
      // Counts the event and always asks for more, so a false from feed can only come from the
      // limit.
      const auto sink = [&](const event&) { return ++events, true; };
      bool more = true;
      if (bytewise) {
        for (std::size_t i = 0; i < c.Stream.size() && more; ++i)
          more = parser.feed(std::string_view(c.Stream).substr(i, 1), sink);
      } else {
        more = parser.feed(c.Stream, sink);
      }
      EXPECT_EQ(parser.tooLarge(), c.TooLarge) << c.Name << (bytewise ? " bytewise" : "");
      EXPECT_EQ(more, !c.TooLarge) << c.Name;
      EXPECT_EQ(events, c.Events) << c.Name;
      if (c.TooLarge) {
        // Even a well-formed short event is refused after the limit was hit, and the count stays
        // as it was.
        EXPECT_FALSE(parser.feed("\n\ndata: x\n\n", sink)) << c.Name;
        EXPECT_EQ(events, c.Events) << c.Name;
      }
    }
  }
}

}  // namespace
}  // namespace tw::sse
