// An incremental reader of server-sent events (the text/event-stream
// format): the stream is fed piece by piece as it arrives and each complete
// event is handed over as soon as its closing blank line is in.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tw::sse {

struct event {
  // The "event" field; "message" when the event named none.
  std::string Type;
  // The "data" lines joined with line feeds.
  std::string Data;
  // The last event identifier in force when the event was dispatched.
  std::string ID;
};

// Receives an event; returning false stops the reading.
using eventSink = std::function<bool(const event&)>;

// Lines may end in CRLF, LF or CR, also when a CRLF is split between two
// pieces; a byte order mark at the very start is skipped; comment lines
// (":") and unknown fields are ignored; an event cut off by the end of the
// stream is never dispatched. A line, or the data of an event, longer than
// the parser's limit stops the reading for good (see tooLarge()).
class parser {
 public:
  // limit: the most bytes of one line, and of one event's data.
  explicit parser(std::size_t limit = static_cast<std::size_t>(-1)) : limit_(limit) {}

  // Reads the next piece of the stream and dispatches every event it
  // completes. Returns false, leaving the rest of the piece unread, once
  // onEvent has asked to stop.
  bool feed(std::string_view piece, const eventSink& onEvent);

  // The last event identifier received with a completed event (empty when
  // none had one).
  const std::string& lastEventID() const { return dispatchedID_; }

  // Whether the reading stopped at a line or an event over the limit.
  bool tooLarge() const { return tooLarge_; }

  // Whether the stream so far ends inside a line or inside an event that
  // has not been dispatched.
  bool unfinished() const { return !pending_.empty() || hasData_ || !type_.empty(); }

 private:
  bool line(std::string_view text, const eventSink& onEvent);
  bool overflow();

  const std::size_t limit_;
  bool tooLarge_ = false;

  std::string pending_;  // an unfinished line
  bool skipLF_ = false;  // the previous piece ended with CR
  bool started_ = false;
  std::string type_, data_, id_;
  bool hasData_ = false;
  std::string dispatchedID_;
};

}  // namespace tw::sse
