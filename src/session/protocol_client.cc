#include "session/protocol_client.h"

#include <algorithm>
#include <utility>

#include "json/json_member.h"
#include "session/client_answers.h"
#include "session/header_annotations.h"
#include "session/reply_reader.h"
#include "text/quote.h"

namespace tw::session {
namespace {

constexpr std::string_view kProtocolVersionMeta = "io.modelcontextprotocol/protocolVersion";


bool stopAtHead(const http::response&) { return false; }

// A JSON-RPC request, or a notification when it has no id (either without
// "params" when params is null).
json::jsonValue jsonrpcMessage(std::optional<std::int64_t> id, const std::string& method,
                           const json::jsonValue& params) {
  json::jsonValue message = json::jsonValue::object();
  message["jsonrpc"] = "2.0";
  if (id) message["id"] = *id;
  message["method"] = method;
  if (!params.is_null()) message["params"] = params;
  return message;
}

// The failure that the "error" member of a response to method stands for:
// the service's JSON-RPC error, named by its message or else its code.
failedCall rpcFailure(std::string_view method, const json::jsonValue& errorMember) {
  if (!errorMember.is_object())
    return {callingError(method, json::memberTypeError(errorMember, "error", "object")), {}};
  rpcError rpc;
  if (const json::jsonValue* code = json::memberOf(errorMember, "code"); code && code->is_number())
    rpc.Code = code->get<double>();
  if (const json::jsonValue* text = json::memberOf(errorMember, "message"); text && text->is_string())
    rpc.Message = text->get<std::string>();
  if (const json::jsonValue* data = json::memberOf(errorMember, "data")) rpc.Data = *data;
  // An error that brings no message is named by its code instead of
  // leaving the line without a cause.
  const std::string text =
      !rpc.Message.empty() ? rpc.Message : "JSON-RPC error " + json::formatNumber(rpc.Code);
  return {callingError(method, error(text)), std::move(rpc)};
}

// The result that a response to method carries, or the failure that its
// "error" member stands for.
callResult<json::jsonValue> resultOf(std::string_view method, json::jsonValue response) {
  if (const auto errorMember = response.find("error"); errorMember != response.end() && !errorMember->is_null())
    return std::unexpected(rpcFailure(method, *errorMember));
  const auto result = response.find("result");
  return result == response.end() ? json::jsonValue(nullptr) : std::move(*result);
}

}  // namespace

error callingError(std::string_view method, error cause) {
  return error::wrap("calling " + text::quote(method) + ": ", std::move(cause));
}

protocolClient::protocolClient(http::httpClient& client, std::string endpoint,
                               http::clock::time_point deadline, const sessionLimits& limits,
                               const signals::interrupt* interrupt)
    : client_(client),
      endpoint_(std::move(endpoint)),
      deadline_(deadline),
      exchangeLimit_(client.timeout()),
      answerLimit_(limits.Answer),
      replyLimit_(limits.Reply),
      interrupt_(interrupt) {}

// The answer workers are joined by their own destructor: an answer still
// being sent ends by its own bound.
protocolClient::~protocolClient() = default;

http::request protocolClient::post(const json::jsonValue& message) const {
  http::request request;
  request.Method = "POST";
  request.URL = endpoint_;
  request.Headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  std::string version = revision_;
  const json::jsonValue* params = json::memberOf(message, "params");
  if (params)
    if (const json::jsonValue* meta = json::memberOf(*params, "_meta"))
      if (const json::jsonValue* v = json::memberOf(*meta, kProtocolVersionMeta); v && v->is_string())
        version = v->get<std::string>();
  if (!version.empty()) request.Headers.push_back({"Mcp-Protocol-Version", version});
  if (!session_.ID.empty()) request.Headers.push_back({"Mcp-Session-Id", session_.ID});
  const json::jsonValue* method = json::memberOf(message, "method");
  if (method && method->is_string() && version >= kLatestRevision) {
    const auto& name = method->get_ref<const std::string&>();
    request.Headers.push_back({"Mcp-Method", name});
    if (name == "tools/call" && params)
      if (const json::jsonValue* tool = json::memberOf(*params, "name"); tool && tool->is_string())
        request.Headers.push_back({"Mcp-Name", headerValue(tool->get_ref<const std::string&>())});
  }
  request.Body = json::compact(message);
  request.Interrupt = interrupt_;
  return request;
}

callResult<json::jsonValue> protocolClient::call(const std::string& method,
                                             const json::jsonValue& params) {
  const auto failure = [&](error cause) {
    if (cause.is(errorKind::DeadlineExceeded)) return std::unexpected(failedCall{cause, {}});
    return std::unexpected(failedCall{callingError(method, std::move(cause)), {}});
  };
  if (interrupted()) return failure(interruptedError());
  const std::int64_t id = nextID_++;
  http::request request = post(jsonrpcMessage(id, method, params));
  // Where this exchange ends at the latest: the transport's client gives up
  // at its own limit, but cannot while the reader waits for room to queue
  // an answer, so that wait ends here.
  const replyLimits limits{
      replyLimit_, deadline_,
      exchangeLimit_ > exchangeLimit_.zero() ? std::min(deadline_, http::clock::now() + exchangeLimit_)
                                             : deadline_};
  replyReader reader({method, endpoint_, id}, limits, session_,
                     [this](json::jsonValue r, http::clock::time_point until) {
                       return answer(std::move(r), until);
                     });
  auto sent = client_.roundTrip(std::move(request), reader.bodySink(), reader.headSink(),
                                   deadline_);
  // Every answer goes out before the request returns, each within its own
  // bound; past the deadline the ones not yet sent are dropped, as the
  // request fails anyway.
  (void)answers_.drain(deadline_);
  auto response = reader.finish(std::move(sent));
  if (!response) return failure(std::move(response.error()));
  return resultOf(method, std::move(*response));
}

status protocolClient::notify(const std::string& method, const json::jsonValue& params) {
  if (interrupted()) return fail(interruptedError());
  replyReader reader({method, endpoint_, std::nullopt}, {}, session_);
  auto sent = client_.roundTrip(post(jsonrpcMessage(std::nullopt, method, params)),
                                   reader.bodySink(), reader.headSink(), deadline_);
  if (auto accepted = reader.finish(std::move(sent)); !accepted)
    return fail(std::move(accepted.error()));
  return {};
}

bool protocolClient::answer(json::jsonValue request, http::clock::time_point waitUntil) {
  // The identifier, which may be as large as a reply, moves from the
  // request into the response instead of being copied; request and
  // response are both gone before the wait for room in the queue, which
  // holds only the text of the answer.
  json::jsonValue id = std::exchange(request["id"], json::jsonValue(0));
  json::jsonValue response = responseTo(request);
  request = nullptr;
  response["id"] = std::move(id);
  http::request post = this->post(response);
  response = nullptr;
  // The service may hold the rest of the stream until it has the answer, so
  // the answer travels on a connection of its own while the stream is read.
  // Workers keep their connections from one answer to the next. An answer
  // waits for the service's acknowledgement only so long.
  return answers_.post(
      [this, post = std::move(post)]() mutable {
        const auto end = std::min(deadline_, http::clock::now() + answerLimit_);
        (void)client_.roundTrip(std::move(post), nullptr, stopAtHead, end);
      },
      waitUntil);
}

void protocolClient::close(std::chrono::milliseconds limit,
                           std::chrono::milliseconds interruptedLimit) {
  (void)answers_.drain(deadline_);
  if (session_.ID.empty() || session_.Lost) return;
  http::request request;
  request.Method = "DELETE";
  request.URL = endpoint_;
  if (!revision_.empty()) request.Headers.push_back({"Mcp-Protocol-Version", revision_});
  request.Headers.push_back({"Mcp-Session-Id", session_.ID});
  request.Interrupt = interrupt_;
  request.InterruptGrace = std::max(std::min(limit, interruptedLimit), std::chrono::milliseconds(1));
  (void)client_.roundTrip(request, nullptr, stopAtHead, http::clock::now() + limit);
  session_.ID.clear();
}

}  // namespace tw::session
