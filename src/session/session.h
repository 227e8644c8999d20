// The authenticated tool session: one protocol session with the service's
// tool endpoint, one operation, then closed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tw::session {

// The value a tool command prints.
struct toolOutput {
  json::Value value;
  // True when value is the tool result's structured content.
  bool structured = false;
};

class Session {
 public:
  // Starts the session deadline and performs the handshake with
  // origin + "/mcp", sending token as the bearer credential.
  static Result<std::unique_ptr<Session>> open(const std::string& origin,
                                               const std::string& token,
                                               const Context& ctx);
  // Closes the session (a DELETE when the service gave it an identifier).
  ~Session();

  // Lists the tools when name is "tools"; otherwise calls the named tool
  // with arguments (null when nullopt).
  Result<toolOutput> perform(const std::string& name,
                             const std::optional<json::Value>& arguments);

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::session
