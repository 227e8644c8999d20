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

Error interruptedError() { return Error("interrupted", ErrorKind::Interrupted); }

bool stopAtHead(const http::Response&) { return false; }

// A JSON-RPC request, or a notification when it has no id (either without
// "params" when params is null).
json::Value jsonrpcMessage(std::optional<std::int64_t> id, const std::string& method,
                           const json::Value& params) {
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  if (id) message["id"] = *id;
  message["method"] = method;
  if (!params.is_null()) message["params"] = params;
  return message;
}

// The failure that the "error" member of a response to method stands for:
// the service's JSON-RPC error, named by its message or else its code.
CallFailure rpcFailure(std::string_view method, const json::Value& error) {
  if (!error.is_object())
    return {callingError(method, json::memberTypeError(error, "error", "object")), {}};
  RpcError rpc;
  if (const json::Value* code = json::memberOf(error, "code"); code && code->is_number())
    rpc.code = code->get<double>();
  if (const json::Value* text = json::memberOf(error, "message"); text && text->is_string())
    rpc.message = text->get<std::string>();
  if (const json::Value* data = json::memberOf(error, "data")) rpc.data = *data;
  // An error that brings no message is named by its code instead of
  // leaving the line without a cause.
  const std::string text =
      !rpc.message.empty() ? rpc.message : "JSON-RPC error " + json::formatNumber(rpc.code);
  return {callingError(method, Error(text)), std::move(rpc)};
}

// The result that a response to method carries, or the failure that its
// "error" member stands for.
CallResult<json::Value> resultOf(std::string_view method, json::Value response) {
  if (const auto error = response.find("error"); error != response.end() && !error->is_null())
    return std::unexpected(rpcFailure(method, *error));
  const auto result = response.find("result");
  return result == response.end() ? json::Value(nullptr) : std::move(*result);
}

}  // namespace

Error callingError(std::string_view method, Error cause) {
  return Error::wrap("calling " + quote(method) + ": ", std::move(cause));
}

ProtocolClient::ProtocolClient(const Transport& transport, std::string endpoint,
                               http::Clock::time_point deadline, const Limits& limits,
                               const Interrupt* interrupt)
    : transport_(transport),
      endpoint_(std::move(endpoint)),
      deadline_(deadline),
      exchangeLimit_(limits.http),
      answerLimit_(limits.answer),
      replyLimit_(limits.reply),
      interrupt_(interrupt) {}

// The answer workers are joined by their own destructor: an answer still
// being sent ends by its own bound.
ProtocolClient::~ProtocolClient() = default;

http::Request ProtocolClient::post(const json::Value& message) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  std::string version = revision_;
  const json::Value* params = json::memberOf(message, "params");
  if (params)
    if (const json::Value* meta = json::memberOf(*params, "_meta"))
      if (const json::Value* v = json::memberOf(*meta, kProtocolVersionMeta); v && v->is_string())
        version = v->get<std::string>();
  if (!version.empty()) request.headers.push_back({"Mcp-Protocol-Version", version});
  if (!session_.id.empty()) request.headers.push_back({"Mcp-Session-Id", session_.id});
  const json::Value* method = json::memberOf(message, "method");
  if (method && method->is_string() && version >= kLatestRevision) {
    const auto& name = method->get_ref<const std::string&>();
    request.headers.push_back({"Mcp-Method", name});
    if (name == "tools/call" && params)
      if (const json::Value* tool = json::memberOf(*params, "name"); tool && tool->is_string())
        request.headers.push_back({"Mcp-Name", headerValue(tool->get_ref<const std::string&>())});
  }
  request.body = json::compact(message);
  request.interrupt = interrupt_;
  return request;
}

CallResult<json::Value> ProtocolClient::call(const std::string& method,
                                             const json::Value& params) {
  const auto failure = [&](Error cause) {
    if (cause.is(ErrorKind::DeadlineExceeded)) return std::unexpected(CallFailure{cause, {}});
    return std::unexpected(CallFailure{callingError(method, std::move(cause)), {}});
  };
  if (interrupted()) return failure(interruptedError());
  const std::int64_t id = nextId_++;
  http::Request request = post(jsonrpcMessage(id, method, params));
  // A tool call changes things at the service: sent at most once.
  request.repeatable = method != "tools/call";
  // Where this exchange ends at the latest: the transport's client gives up
  // at its own limit, but cannot while the reader waits for room to queue
  // an answer, so that wait ends here.
  const ReplyLimits limits{replyLimit_, deadline_,
                           std::min(deadline_, http::Clock::now() + exchangeLimit_)};
  ReplyReader reader({method, endpoint_, id}, limits, session_,
                     [this](json::Value r, http::Clock::time_point until) {
                       return answer(std::move(r), until);
                     });
  auto sent = transport_.roundTrip(std::move(request), reader.bodySink(), reader.headSink(),
                                   deadline_);
  // Every answer goes out before the request returns, each within its own
  // bound; past the deadline the ones not yet sent are dropped, as the
  // request fails anyway.
  (void)answers_.drain(deadline_);
  auto response = reader.finish(std::move(sent));
  if (!response) return failure(std::move(response.error()));
  return resultOf(method, std::move(*response));
}

Status ProtocolClient::notify(const std::string& method, const json::Value& params) {
  if (interrupted()) return fail(interruptedError());
  ReplyReader reader({method, endpoint_, std::nullopt}, {}, session_);
  auto sent = transport_.roundTrip(post(jsonrpcMessage(std::nullopt, method, params)),
                                   reader.bodySink(), reader.headSink(), deadline_);
  if (auto accepted = reader.finish(std::move(sent)); !accepted)
    return fail(std::move(accepted.error()));
  return {};
}

bool ProtocolClient::answer(json::Value request, http::Clock::time_point waitUntil) {
  // The identifier, which may be as large as a reply, moves from the
  // request into the response instead of being copied; request and
  // response are both gone before the wait for room in the queue, which
  // holds only the text of the answer.
  json::Value id = std::exchange(request["id"], json::Value(0));
  json::Value response = responseTo(request);
  request = nullptr;
  response["id"] = std::move(id);
  http::Request post = this->post(response);
  response = nullptr;
  // The service may act on an answer (a confirmation, say): sent at most
  // once.
  post.repeatable = false;
  // The service may hold the rest of the stream until it has the answer, so
  // the answer travels on a connection of its own while the stream is read.
  // Workers keep their connections from one answer to the next. An answer
  // waits for the service's acknowledgement only so long.
  return answers_.post(
      [this, post = std::move(post)]() mutable {
        const auto end = std::min(deadline_, http::Clock::now() + answerLimit_);
        (void)transport_.roundTrip(std::move(post), nullptr, stopAtHead, end);
      },
      waitUntil);
}

void ProtocolClient::close(std::chrono::milliseconds limit) {
  (void)answers_.drain(deadline_);
  if (session_.id.empty() || session_.lost) return;
  http::Request request;
  request.method = "DELETE";
  request.url = endpoint_;
  if (!revision_.empty()) request.headers.push_back({"Mcp-Protocol-Version", revision_});
  request.headers.push_back({"Mcp-Session-Id", session_.id});
  (void)transport_.roundTrip(request, nullptr, stopAtHead, http::Clock::now() + limit);
  session_.id.clear();
}

}  // namespace tw::session
