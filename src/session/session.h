// The authenticated tool session: one protocol session with the service's
// tool endpoint, one operation, then closed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "signals/interrupt.h"
#include "json/json.h"
#include "net/http.h"
#include "session/limits.h"
#include "session/tool_output.h"
#include "text/error.h"

namespace tw::session {

// Receives a line of the session's own for the trace.
using noteSink = std::function<void(std::string_view)>;

class toolSession {
 public:
  // Starts the session deadline (limits.Session) and performs the
  // handshake with the tool endpoint (account::toolEndpoint), sending token
  // as the bearer credential; every exchange goes through client (whose
  // connections earlier exchanges of the run may have opened), and each
  // reply is read up to limits.Reply bytes. The
  // service's revision is settled with server/discover at 2026-07-28 or,
  // failing that, initialize at 2025-11-25. A failed handshake closes what
  // the service had opened before returning. From here until the session
  // is closed it watches interrupt, when there is one: once that is raised,
  // the exchange under way ends and the session fails with "interrupted"
  // (errorKind::Interrupted). When the service does not know
  // server/discover, note (when set) is told so before initialize goes
  // out, for the trace. client and interrupt must outlive the session.
  static result<std::unique_ptr<toolSession>> open(const std::string& endpoint,
                                                   const std::string& token,
                                                   http::httpClient& client,
                                                   const sessionLimits& limits,
                                                   signals::interrupt* interrupt = nullptr,
                                                   const noteSink& note = nullptr);
  // Closes the session: a DELETE limited by limits.Close alone, even after
  // the deadline, when the service gave the session an identifier and has
  // not reported it unknown; after an interrupt, limited by
  // limits.CloseInterrupted when that is shorter.
  ~toolSession();

  // Lists the tools (first page only, arguments not sent) when name is
  // "tools"; otherwise calls the named tool with arguments (null when
  // nullopt), answering the service's input requests at 2026-07-28. A
  // result with "isError" fails with "operation failed: " and the result.
  // Once the deadline has passed, fails with "context deadline exceeded".
  result<toolOutput> perform(const std::string& name,
                             const std::optional<json::jsonValue>& arguments);

  struct implState;

 private:
  explicit toolSession(std::unique_ptr<implState> impl);
  std::unique_ptr<implState> impl_;
};

}  // namespace tw::session
