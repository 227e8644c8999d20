// How the client answers the requests that the service sends it, inside a
// reply stream or as the input requests of a tool result. The client has no
// sampling, elicitation or roots of its own.
#pragma once

#include <string_view>

#include "json/json.h"

namespace tw::session {

inline constexpr int kMethodNotFound = -32601;

// The answer to a request with this method, as an object whose single
// member is either "result" or "error" (a JSON-RPC error object):
//   "ping"        -> {"result": {}}
//   "roots/list"  -> {"result": {"roots": []}}
//   anything else, sampling and elicitation included
//                 -> {"error": {"code": -32601, "message": "method not found"}}
json::jsonValue answerFor(std::string_view method);

// The JSON-RPC response to the request message (null when the message is
// not a request, that is has no "id").
json::jsonValue responseTo(const json::jsonValue& request);

// The input response to one input request ({"method": ..., "params": ...}):
// the result itself, or {"error": {...}} when the client declines it.
json::jsonValue inputResponseTo(const json::jsonValue& inputRequest);

}  // namespace tw::session
