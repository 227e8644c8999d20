// The time and size limits of a tool session.
#pragma once

#include <chrono>
#include <cstddef>

namespace tw::session {

// The most a tool session reads of one reply from the service: the body of
// a JSON reply, one line of an event stream, or the data of one event. Far
// above any genuine reply, it keeps a broken or hostile service from
// growing the program without end.
inline constexpr std::size_t kReplyLimit = std::size_t{16} << 20;

struct sessionLimits {
  // The handshake and the operation together.
  std::chrono::milliseconds Session{90000};
  // An answer to a request from the service, until the service
  // acknowledges it.
  std::chrono::milliseconds Answer{5000};
  // The DELETE that closes the session.
  std::chrono::milliseconds Close{5000};
  // That DELETE after the user interrupted the session.
  std::chrono::milliseconds CloseInterrupted{2000};
  // Bytes of one reply (see kReplyLimit).
  std::size_t Reply = kReplyLimit;
};

}  // namespace tw::session
