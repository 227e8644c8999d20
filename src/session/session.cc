#include "session/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "json/json_member.h"
#include "net/http.h"
#include "session/bearer_transport.h"
#include "session/client_answers.h"
#include "session/protocol_client.h"
#include "session/tool_output.h"
#include "text/quote.h"

namespace tw::session {
namespace {

// The revisions the client knows, in order of preference.
constexpr std::array<std::string_view, 5> kRevisions = {
    "2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The revision offered by the initialize handshake.
constexpr std::string_view kInitializeRevision = "2025-11-25";
// The service's code for a revision it does not speak.
constexpr int kUnsupportedProtocolVersion = -32022;
// A tool call is sent at most this often while the service asks for input,
constexpr int kMaxCalls = 10;
// and at most this many of its answers may ask for nothing.
constexpr int kMaxLoadShedding = 3;

json::Value clientInfo() {
  json::Value info = json::Value::object();
  info["name"] = "tarnwick-cli";
  info["version"] = TARNWICK_VERSION;
  return info;
}

json::Value capabilities() {
  json::Value roots = json::Value::object();
  roots["listChanged"] = true;
  json::Value caps = json::Value::object();
  caps["roots"] = std::move(roots);
  return caps;
}

// The "_meta" that every request carries at revision 2026-07-28.
json::Value requestMeta(std::string_view revision) {
  json::Value meta = json::Value::object();
  meta["io.modelcontextprotocol/protocolVersion"] = revision;
  meta["io.modelcontextprotocol/clientInfo"] = clientInfo();
  meta["io.modelcontextprotocol/clientCapabilities"] = capabilities();
  return meta;
}

bool lists(const json::Value* versions, std::string_view revision) {
  if (!versions || !versions->is_array()) return false;
  for (const auto& v : *versions)
    if (v.is_string() && v.get_ref<const std::string&>() == revision) return true;
  return false;
}

// Whether a failed server/discover invites a second attempt at the newest
// revision: the service's "unsupported protocol version" error listing it.
bool retryDiscover(const CallFailure& failure) {
  if (!failure.rpc || failure.rpc->code != kUnsupportedProtocolVersion) return false;
  return lists(json::memberOf(failure.rpc->data, "supported"), kLatestRevision);
}

// Settles the revision: server/discover at the newest revision (tried at
// most twice), else the initialize handshake at 2025-11-25. The trace (of
// http) says why initialize follows: the refusal of server/discover just
// traced is expected of a service that does not know it.
Status handshake(ProtocolClient& client, http::Client& http) {
  json::Value discover = json::Value::object();
  discover["_meta"] = requestMeta(kLatestRevision);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto reply = client.call("server/discover", discover);
    if (reply) {
      if (lists(json::memberOf(*reply, "supportedVersions"), kLatestRevision)) {
        client.setRevision(std::string(kLatestRevision));
        return {};
      }
      break;
    }
    if (reply.error().error.is(ErrorKind::DeadlineExceeded) ||
        reply.error().error.is(ErrorKind::Interrupted))
      return fail(reply.error().error);
    if (!retryDiscover(reply.error())) break;
  }

  http.note("the service does not know server/discover; continuing with initialize");
  json::Value params = json::Value::object();
  params["protocolVersion"] = kInitializeRevision;
  params["capabilities"] = capabilities();
  params["clientInfo"] = clientInfo();
  auto reply = client.call("initialize", params);
  if (!reply) return fail(reply.error().error);
  const json::Value* named = json::memberOf(*reply, "protocolVersion");
  const auto typeError = [](const json::Value& v, std::string_view member, std::string_view want) {
    return callingError("initialize", json::memberTypeError(v, member, want));
  };
  if (!reply->is_object()) return fail(typeError(*reply, "result", "object"));
  if (named && !named->is_string() && !named->is_null())
    return fail(typeError(*named, "protocolVersion", "string"));
  const std::string revision = named && named->is_string() ? named->get<std::string>() : "";
  bool known = false;
  for (const auto r : kRevisions) known = known || r == revision;
  if (!known) return fail("unsupported protocol version: " + quote(revision));
  client.setRevision(revision);
  return client.notify("notifications/initialized", nullptr);
}

CallResult<json::Value> callFailure(std::string message) {
  return std::unexpected(CallFailure{Error(std::move(message)), {}});
}

// Calls the tool; at revision 2026-07-28, answers the input requests of its
// results and calls again until a result asks for nothing more.
CallResult<json::Value> callTool(ProtocolClient& client, json::Value params) {
  const bool latest = client.revision() == kLatestRevision;
  int shed = 0;
  for (int calls = 1;; ++calls) {
    json::Value sent = params;
    if (latest) sent["_meta"] = requestMeta(client.revision());
    auto result = client.call("tools/call", sent);
    if (!result || !latest) return result;
    const json::Value* requests = json::memberOf(*result, "inputRequests");
    if (!requests || !requests->is_object()) return result;
    if (requests->empty() && ++shed == kMaxLoadShedding)
      return callFailure("multi-round-trip: exceeded maximum load-shedding retries (" +
                         std::to_string(kMaxLoadShedding) + ")");
    if (calls == kMaxCalls)
      return callFailure("multi-round-trip: exceeded maximum retries (" +
                         std::to_string(kMaxCalls) + ")");

    json::Value responses = json::Value::object();
    for (const auto& [key, request] : requests->items())
      json::appendNew(responses, key, inputResponseTo(request));
    params.erase("inputResponses");
    params.erase("requestState");
    if (!responses.empty()) params["inputResponses"] = json::sorted(std::move(responses));
    if (const json::Value* state = json::memberOf(*result, "requestState");
        state && state->is_string())
      params["requestState"] = *state;
  }
}

}  // namespace

struct Session::Impl {
  Impl(const std::string& origin, const std::string& token, http::Client& client,
       const Limits& limits, Interrupt* interrupt)
      : watch(interrupt),
        transport(client),
        bearer(token, transport),
        protocol(bearer, origin + "/mcp", http::Clock::now() + limits.session, limits, interrupt),
        closeLimit(limits.close),
        closeInterruptedLimit(limits.closeInterrupted) {}

  // Closes the session, within the shorter bound once the user has
  // interrupted it.
  void close() {
    protocol.close(protocol.interrupted() ? std::min(closeLimit, closeInterruptedLimit)
                                          : closeLimit);
  }

  // From the start of the handshake until the closing DELETE is done, an
  // interrupt ends the exchange under way instead of the process.
  Interrupt::Watch watch;
  ClientTransport transport;
  bearerTransport bearer;
  ProtocolClient protocol;
  std::chrono::milliseconds closeLimit;
  std::chrono::milliseconds closeInterruptedLimit;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  if (impl_) impl_->close();
}

Result<std::unique_ptr<Session>> Session::open(const std::string& origin,
                                               const std::string& token, http::Client& client,
                                               const Limits& limits, Interrupt* interrupt) {
  auto impl = std::make_unique<Impl>(origin, token, client, limits, interrupt);
  if (auto st = handshake(impl->protocol, client); !st) {
    impl->close();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Result<toolOutput> Session::perform(const std::string& name,
                                    const std::optional<json::Value>& arguments) {
  ProtocolClient& client = impl_->protocol;
  if (name == "tools") {
    // One page only; the invocation's arguments are not sent.
    json::Value params = nullptr;
    if (client.revision() == kLatestRevision) {
      params = json::Value::object();
      params["_meta"] = requestMeta(client.revision());
    }
    auto result = client.call("tools/list", params);
    if (!result) return std::unexpected(result.error().error);
    auto listing = toolListing(*result);
    *result = nullptr;
    if (!listing) return fail(callingError("tools/list", std::move(listing.error())));
    return toolOutput{std::move(*listing), false};
  }

  json::Value params = json::Value::object();
  params["name"] = name;
  params["arguments"] = arguments ? json::sorted(*arguments) : json::Value(nullptr);
  auto result = callTool(client, std::move(params));
  if (!result) return std::unexpected(result.error().error);
  // The structured content moves from the reply into the shape, sorted
  // where it lies: a large result is never held twice.
  auto shape = toolResult(std::move(*result));
  *result = nullptr;
  if (!shape) return fail(callingError("tools/call", std::move(shape.error())));
  return chooseOutput(std::move(*shape));
}

}  // namespace tw::session
