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

json::jsonValue clientInfo() {
  json::jsonValue info = json::jsonValue::object();
  info["name"] = "tarnwick-cli";
  info["version"] = TARNWICK_VERSION;
  return info;
}

json::jsonValue capabilities() {
  json::jsonValue roots = json::jsonValue::object();
  roots["listChanged"] = true;
  json::jsonValue caps = json::jsonValue::object();
  caps["roots"] = std::move(roots);
  return caps;
}

// The "_meta" that every request carries at revision 2026-07-28.
json::jsonValue requestMeta(std::string_view revision) {
  json::jsonValue meta = json::jsonValue::object();
  meta["io.modelcontextprotocol/protocolVersion"] = revision;
  meta["io.modelcontextprotocol/clientInfo"] = clientInfo();
  meta["io.modelcontextprotocol/clientCapabilities"] = capabilities();
  return meta;
}

bool lists(const json::jsonValue* versions, std::string_view revision) {
  if (!versions || !versions->is_array()) return false;
  for (const auto& v : *versions)
    if (v.is_string() && v.get_ref<const std::string&>() == revision) return true;
  return false;
}

// Whether a failed server/discover invites a second attempt at the newest
// revision: the service's "unsupported protocol version" error listing it.
bool retryDiscover(const failedCall& failure) {
  if (!failure.RPC || failure.RPC->Code != kUnsupportedProtocolVersion) return false;
  return lists(json::memberOf(failure.RPC->Data, "supported"), kLatestRevision);
}

// Settles the revision: server/discover at the newest revision (tried at
// most twice), else the initialize handshake at 2025-11-25. note, for the
// trace, says why initialize follows: the refusal of server/discover just
// traced is expected of a service that does not know it.
status handshake(protocolClient& client, const noteSink& note) {
  json::jsonValue discover = json::jsonValue::object();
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
    if (reply.error().Error.is(errorKind::DeadlineExceeded) ||
        reply.error().Error.is(errorKind::Interrupted))
      return fail(reply.error().Error);
    if (!retryDiscover(reply.error())) break;
  }

  if (note) note("the service does not know server/discover; continuing with initialize");
  json::jsonValue params = json::jsonValue::object();
  params["protocolVersion"] = kInitializeRevision;
  params["capabilities"] = capabilities();
  params["clientInfo"] = clientInfo();
  auto reply = client.call("initialize", params);
  if (!reply) return fail(reply.error().Error);
  const json::jsonValue* named = json::memberOf(*reply, "protocolVersion");
  const auto typeError = [](const json::jsonValue& v, std::string_view member, std::string_view want) {
    return callingError("initialize", json::memberTypeError(v, member, want));
  };
  if (!reply->is_object()) return fail(typeError(*reply, "result", "object"));
  if (named && !named->is_string() && !named->is_null())
    return fail(typeError(*named, "protocolVersion", "string"));
  const std::string revision = named && named->is_string() ? named->get<std::string>() : "";
  bool known = false;
  for (const auto r : kRevisions) known = known || r == revision;
  if (!known) return fail("unsupported protocol version: " + text::quote(revision));
  client.setRevision(revision);
  return client.notify("notifications/initialized", nullptr);
}

callResult<json::jsonValue> callFailure(std::string message) {
  return std::unexpected(failedCall{error(std::move(message)), {}});
}

// Calls the tool; at revision 2026-07-28, answers the input requests of its
// results and calls again until a result asks for nothing more.
callResult<json::jsonValue> callTool(protocolClient& client, json::jsonValue params) {
  const bool latest = client.revision() == kLatestRevision;
  int shed = 0;
  for (int calls = 1;; ++calls) {
    json::jsonValue sent = params;
    if (latest) sent["_meta"] = requestMeta(client.revision());
    auto result = client.call("tools/call", sent);
    if (!result || !latest) return result;
    // A result that asks for input without saying which is the service
    // shedding load, as an empty "inputRequests" is: the call goes again,
    // with the result's state.
    static const json::jsonValue kNone = json::jsonValue::object();
    const json::jsonValue* requests = json::memberOf(*result, "inputRequests");
    if (!requests || !requests->is_object()) {
      const json::jsonValue* type = json::memberOf(*result, "resultType");
      if (!type || *type != "input_required") return result;
      requests = &kNone;
    }
    if (requests->empty() && ++shed == kMaxLoadShedding)
      return callFailure("multi-round-trip: exceeded maximum load-shedding retries (" +
                         std::to_string(kMaxLoadShedding) + ")");
    if (calls == kMaxCalls)
      return callFailure("multi-round-trip: exceeded maximum retries (" +
                         std::to_string(kMaxCalls) + ")");

    json::jsonValue responses = json::jsonValue::object();
    for (const auto& [key, request] : requests->items())
      json::appendNew(responses, key, inputResponseTo(request));
    params.erase("inputResponses");
    params.erase("requestState");
    if (!responses.empty()) params["inputResponses"] = json::sorted(std::move(responses));
    if (const json::jsonValue* state = json::memberOf(*result, "requestState");
        state && state->is_string())
      params["requestState"] = *state;
  }
}

}  // namespace

struct toolSession::implState {
  implState(const std::string& endpoint, const std::string& token, http::httpClient& client,
            const sessionLimits& limits, signals::interrupt* interrupt)
      : Watch(interrupt),
        Bearer(token, client),
        Protocol(Bearer, endpoint, http::clock::now() + limits.Session, limits, interrupt),
        CloseLimit(limits.Close),
        CloseInterruptedLimit(limits.CloseInterrupted) {}

  // Closes the session, within the shorter bound once the user has
  // interrupted it, before the DELETE or while it waits.
  void close() { Protocol.close(CloseLimit, CloseInterruptedLimit); }

  // From the start of the handshake until the closing DELETE is done, an
  // interrupt ends the exchange under way instead of the process.
  signals::interrupt::watch Watch;
  bearerTransport Bearer;
  protocolClient Protocol;
  std::chrono::milliseconds CloseLimit;
  std::chrono::milliseconds CloseInterruptedLimit;
};

toolSession::toolSession(std::unique_ptr<implState> impl) : impl_(std::move(impl)) {}

toolSession::~toolSession() {
  if (impl_) impl_->close();
}

result<std::unique_ptr<toolSession>> toolSession::open(const std::string& endpoint,
                                                       const std::string& token,
                                                       http::httpClient& client,
                                                       const sessionLimits& limits,
                                                       signals::interrupt* interrupt,
                                                       const noteSink& note) {
  auto impl = std::make_unique<implState>(endpoint, token, client, limits, interrupt);
  if (auto st = handshake(impl->Protocol, note); !st) {
    impl->close();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<toolSession>(new toolSession(std::move(impl)));
}

result<toolOutput> toolSession::perform(const std::string& name,
                                    const std::optional<json::jsonValue>& arguments) {
  protocolClient& client = impl_->Protocol;
  if (name == "tools") {
    // One page only; the invocation's arguments are not sent.
    json::jsonValue params = nullptr;
    if (client.revision() == kLatestRevision) {
      params = json::jsonValue::object();
      params["_meta"] = requestMeta(client.revision());
    }
    auto result = client.call("tools/list", params);
    if (!result) return std::unexpected(result.error().Error);
    auto listing = toolListing(*result);
    *result = nullptr;
    if (!listing) return fail(callingError("tools/list", std::move(listing.error())));
    return toolOutput{std::move(*listing), false};
  }

  json::jsonValue params = json::jsonValue::object();
  params["name"] = name;
  params["arguments"] = arguments ? json::sorted(*arguments) : json::jsonValue(nullptr);
  auto result = callTool(client, std::move(params));
  if (!result) return std::unexpected(result.error().Error);
  // The structured content moves from the reply into the shape, sorted
  // where it lies: a large result is never held twice.
  auto shape = toolResult(std::move(*result));
  *result = nullptr;
  if (!shape) return fail(callingError("tools/call", std::move(shape.error())));
  return chooseOutput(std::move(*shape));
}

}  // namespace tw::session
