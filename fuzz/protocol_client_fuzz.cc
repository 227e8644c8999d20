// The protocol client against a service that the input plays: for each
// request the client sends, the input decides the reply's status, media
// type, session identifier, Content-Length, its body (a JSON response, an
// event stream carrying the service's own requests, notifications and
// responses, or raw bytes), the pieces the body arrives in and how the
// exchange ends. The client performs a handshake, one or two tool calls and
// the closing DELETE over a fake transport: nothing touches the network,
// nothing waits, and every answer thread is gone when the input is done.
//
// Checked on every request: the headers hold no line break or NUL, carry
// the session identifier the service gave first (and none before), and
// "Mcp-Name" reads back as the body's tool name; every answer goes to a
// request the service made, with that request's answer, once, and all of
// them are sent before the call returns; a well-formed reply's response is
// what the call returns.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.h"
#include "session/bearer_transport.h"
#include "session/client_answers.h"
#include "session/protocol_client.h"
#include "text/base64.h"

namespace {

using namespace std::chrono_literals;
using tw::Error;
using tw::ErrorKind;
using tw::Result;
namespace http = tw::http;
namespace json = tw::json;

constexpr std::string_view kEndpoint = "https://api.tarnwick.example/mcp";
constexpr std::string_view kRevisions[] = {"2026-07-28", "2025-11-25", "2025-06-18",
                                           "2025-03-26", "2024-11-05"};

// With TARNWICK_FUZZ_VERBOSE set, each exchange and outcome is shown on
// standard error: for reading a reproducer, or choosing seeds.
const bool kVerbose = std::getenv("TARNWICK_FUZZ_VERBOSE") != nullptr;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "protocol_client fuzz: %s\n", what.c_str());
  std::abort();
}

// A header value as an HTTP client hands it over: no line breaks or NUL,
// no surrounding white space.
std::string headerText(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A small JSON value of the input's choosing.
json::Value fuzzValue(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange(0, depth >= 3 ? 4 : 6)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegralInRange<std::int64_t>(-1000, 1000000);
    case 3: return in.ConsumeFloatingPoint<double>();
    case 4: return in.ConsumeRandomLengthString(32);
    case 5: {
      json::Value a = json::Value::array();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) a.push_back(fuzzValue(in, depth + 1));
      return a;
    }
    default: {
      json::Value o = json::Value::object();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        o[in.ConsumeRandomLengthString(8)] = fuzzValue(in, depth + 1);
      return o;
    }
  }
}

// The number reads back as a double when it is not finite JSON; keep
// values the reader returns as they are.
json::Value roundTripped(const json::Value& v) {
  auto back = json::parse(json::compact(v));
  if (!back) fault("a value the writer wrote does not read back: " + back.error().message());
  return std::move(*back);
}

std::size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

// The service, played by the input. Exchanges of the client's own thread
// take their reply from the input in order; answers, sent by background
// workers in no fixed order, all get the same reply, chosen up front.
class FakeService : public tw::session::Transport {
 public:
  FakeService(FuzzedDataProvider& in, std::size_t replyLimit)
      : in_(in), owner_(std::this_thread::get_id()), replyLimit_(replyLimit) {
    answerStatus_ = in.PickValueInArray({202, 200, 204, 400, 500});
  }

  Result<http::Response> roundTrip(http::Request request, const http::BodySink& onBody,
                                   const http::HeadSink& onHead,
                                   std::optional<http::Clock::time_point>) const override {
    if (std::this_thread::get_id() != owner_) return answer(request, onHead);
    return exchange(request, onBody, onHead);
  }

  // After each call: every answer is out, none is in flight.
  void checkSettled() const {
    std::lock_guard lock(mutex_);
    if (inFlight_ != 0) fault("an answer still in flight after the call returned");
    for (const auto& id : expectAnswered_)
      if (!answered_.contains(id))
        fault("a request before the response went unanswered: " + id);
    expectAnswered_.clear();
  }

  // What a well-formed last reply says the call returns (nullopt when the
  // reply was not well-formed enough to say).
  const std::optional<json::Value>& expected() const { return expected_; }

  void checkCall(const tw::session::CallResult<json::Value>& result) const {
    if (kVerbose)
      std::fprintf(stderr, "  -> %s%s\n", result ? "result " : "failure ",
                   (result ? json::compact(*result) : result.error().error.message()).substr(0, 200).c_str());
    checkSettled();
    if (!result && result.error().error.message().empty()) fault("a failure without a message");
    if (!expected_) return;
    const json::Value& response = *expected_;
    const auto error = response.find("error");
    if (error != response.end() && !error->is_null()) {
      if (result) fault("a JSON-RPC error answer returned as a result");
      if (error->is_object() && !result.error().rpc) fault("a JSON-RPC error without its details");
      return;
    }
    if (!result) fault("a well-formed response failed: " + result.error().error.message());
    const auto value = response.find("result");
    const json::Value want = value == response.end() ? json::Value(nullptr) : *value;
    if (*result != want) fault("the call returned another result than the response's");
  }

  bool deleted() const { return deleted_; }
  const std::string& session() const { return session_; }

 private:
  enum class Kind { Raw, Json, Stream, Empty };

  // The headers of every request the client sends.
  void checkHeaders(const http::Request& request) const {
    std::optional<std::string> sessionHeader;
    for (const auto& h : request.headers) {
      if (h.name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
          h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        fault("a line break or NUL in a request header: " + h.name);
      if (h.name == "Mcp-Session-Id") sessionHeader = h.value;
    }
    std::lock_guard lock(mutex_);
    if (session_.empty() && sessionHeader) fault("a session identifier the service never gave");
    if (!session_.empty() && sessionHeader != session_)
      fault("a request without the session identifier the service gave first");
  }

  static const std::string* header(const http::Request& r, std::string_view name) {
    for (const auto& h : r.headers)
      if (h.name == name) return &h.value;
    return nullptr;
  }

  // "Mcp-Name" reads back as the body's "name", whatever that name is.
  static void checkName(const http::Request& request, const json::Value& message) {
    const std::string* name = header(request, "Mcp-Name");
    if (!name) return;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object() || !params->contains("name") ||
        !(*params)["name"].is_string())
      fault("Mcp-Name without a name in the body");
    std::string read = *name;
    constexpr std::string_view prefix = "=?base64?", suffix = "?=";
    if (read.size() >= prefix.size() + suffix.size() && read.starts_with(prefix) &&
        read.ends_with(suffix)) {
      auto decoded = tw::base64::decodeStrict(
          std::string_view(read).substr(prefix.size(), read.size() - prefix.size() - suffix.size()));
      if (!decoded) fault("an Mcp-Name that does not decode");
      read = std::move(*decoded);
    }
    // Bytes of a name that are not UTF-8 become U+FFFD in the header as in
    // the body: the two carry the same text.
    if (read != (*params)["name"].get<std::string>())
      fault("Mcp-Name does not read back as the body's name");
  }

  // The method whose answer this one is, judged by the answer alone.
  static std::string answerMethod(const json::Value& answer) {
    const auto result = answer.find("result");
    if (result == answer.end()) return "";
    return result->empty() ? "ping" : "roots/list";
  }

  Result<http::Response> answer(const http::Request& request, const http::HeadSink& onHead) const {
    {
      std::lock_guard lock(mutex_);
      ++inFlight_;
    }
    checkHeaders(request);
    auto message = json::parse(request.body);
    if (!message || !message->is_object()) fault("an answer that is not a JSON object");
    if (message->contains("method")) fault("a request sent from an answer worker");
    const auto id = message->find("id");
    if (id == message->end()) fault("an answer without an id");
    {
      std::lock_guard lock(mutex_);
      const std::string key = json::compact(*id);
      const auto asked = asked_.find(key);
      // Raw bytes may carry requests of their own, of any id and method.
      if (asked == asked_.end() && !anyRaw_)
        fault("an answer to a request the service never made: " + key);
      if (!answered_.insert(key).second && !anyRaw_) fault("a request answered twice: " + key);
      const json::Value want = tw::session::answerFor(asked == asked_.end()
                                                          ? answerMethod(*message)
                                                          : asked->second);
      for (const auto& [member, value] : want.items()) {
        const auto got = message->find(member);
        if (got == message->end() || roundTripped(*got) != roundTripped(value))
          fault("an answer that is not the one for its request's method");
      }
      if (message->size() != want.size() + 2) fault("an answer with extra members");
    }
    http::Response response;
    response.status = answerStatus_;
    if (onHead && !onHead(response)) response.stopped = true;
    std::lock_guard lock(mutex_);
    --inFlight_;
    return response;
  }

  // True one time in n, and never once the input is spent: a spent input
  // plays a service that behaves.
  bool rarely(int n) const { return in_.ConsumeIntegralInRange(1, n) == n; }

  // A response to the request with this id, of the input's choosing.
  json::Value responseTo(const json::Value& id, const std::string& method, bool* wellFormed) const {
    json::Value r = json::Value::object();
    r["jsonrpc"] = "2.0";
    const bool ours = !rarely(8);
    // Other ids lie far from the client's own, which count from 1.
    r["id"] = ours ? id : json::Value(in_.ConsumeIntegralInRange<std::int64_t>(100000, 100003));
    *wellFormed = ours;
    if (rarely(5)) {
      json::Value e = json::Value::object();
      e["code"] = in_.PickValueInArray({-32601, -32602, -32022, -32000, 0});
      e["message"] = in_.ConsumeRandomLengthString(24);
      if (in_.ConsumeBool()) e["data"] = fuzzValue(in_);
      r["error"] = !rarely(8) ? std::move(e) : fuzzValue(in_);
      return r;
    }
    json::Value result = json::Value::object();
    if (method == "initialize") {
      result["protocolVersion"] = in_.ConsumeBool() ? in_.ConsumeRandomLengthString(12)
                                                    : std::string(in_.PickValueInArray(kRevisions));
      result["capabilities"] = json::Value::object();
    } else if (method == "server/discover") {
      json::Value versions = json::Value::array();
      for (int n = in_.ConsumeIntegralInRange(0, 2); n > 0; --n)
        versions.push_back(std::string(in_.PickValueInArray(kRevisions)));
      result["supportedVersions"] = std::move(versions);
    } else if (!in_.ConsumeBool()) {
      json::Value text = json::Value::object();
      text["type"] = "text";
      text["text"] = in_.ConsumeRandomLengthString(40);
      result["content"] = json::Value::array({text});
      if (in_.ConsumeBool()) result["structuredContent"] = fuzzValue(in_);
      if (in_.ConsumeBool()) result["isError"] = in_.ConsumeBool();
    } else {
      result = fuzzValue(in_);
    }
    if (!rarely(10)) r["result"] = std::move(result);
    return r;
  }

  // A request of the service's, to be answered.
  json::Value serviceRequest() const {
    json::Value r = json::Value::object();
    r["jsonrpc"] = "2.0";
    const int n = nextAsk_++;
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0: r["id"] = "q" + std::to_string(n); break;
      case 1: r["id"] = json::Value::array({n, "x"}); break;
      default: r["id"] = 5000 + n;
    }
    const std::string method = in_.PickValueInArray<std::string>(
        {"ping", "roots/list", "sampling/createMessage", "elicitation/create",
         in_.ConsumeRandomLengthString(16)});
    r["method"] = method;
    if (in_.ConsumeBool()) r["params"] = fuzzValue(in_);
    std::lock_guard lock(mutex_);
    asked_[json::compact(r["id"])] = method;
    return r;
  }

  // An event stream as it is written: its text, the line ending it uses,
  // and what it has carried so far.
  struct Stream {
    std::string text;
    std::string eol;
    bool responded = false;
    bool raw = false;
    std::vector<std::string> before;  // ids of the requests before the response
  };

  // One event: its id and type lines, then its data in lines, split where
  // the data breaks lines.
  void writeEvent(Stream& s, const std::string& data, bool message) const {
    if (rarely(4)) s.text += "id: " + headerText(in_.ConsumeRandomLengthString(12)) + s.eol;
    if (!message) s.text += "event: " + std::string(in_.ConsumeBool() ? "other" : "") + "x" + s.eol;
    else if (in_.ConsumeBool()) s.text += "event: message" + s.eol;
    for (std::size_t at = 0; !data.empty();) {
      const std::size_t end = data.find_first_of("\r\n", at);
      s.text += (in_.ConsumeBool() ? "data:" : "data: ") + data.substr(at, end - at) + s.eol;
      if (end == std::string::npos) break;
      at = end + (data.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    s.text += s.eol;
  }

  // The response event; the first one to the call, in a stream without raw
  // data so far, sets expected_ when the stream is clean.
  void writeResponse(Stream& s, const json::Value& id, const std::string& method,
                     bool clean) const {
    bool ours = false;
    const json::Value r = responseTo(id, method, &ours);
    if (ours && !s.responded && !s.raw) {
      s.responded = true;
      if (clean) expected_ = roundTripped(r);
    }
    writeEvent(s, json::compact(r), true);
  }

  // One of the things a stream carries, of the input's choosing.
  void writeStreamItem(Stream& s, const json::Value& id, const std::string& method,
                       bool clean) const {
    switch (in_.ConsumeIntegralInRange(0, 6)) {
      case 0: case 1: {
        const json::Value request = serviceRequest();
        if (!s.responded) s.before.push_back(json::compact(request["id"]));
        writeEvent(s, json::compact(request), true);
        break;
      }
      case 2: {
        json::Value note = json::Value::object();
        note["jsonrpc"] = "2.0";
        note["method"] = "notifications/progress";
        note["params"] = fuzzValue(in_);
        writeEvent(s, json::compact(note), true);
        break;
      }
      case 3:
        writeResponse(s, id, method, clean);
        break;
      case 4:
        // Data that the client must pass over or refuse, in lines.
        s.raw = true;
        writeEvent(s, in_.ConsumeRandomLengthString(64), true);
        break;
      case 5:
        // An event of another type, which the client passes over.
        writeEvent(s, json::compact(serviceRequest()), false);
        break;
      default:
        s.text += ":" + headerText(in_.ConsumeRandomLengthString(16)) + s.eol;
        if (in_.ConsumeBool())
          s.text += "retry: " + std::to_string(in_.ConsumeIntegral<std::uint16_t>()) + s.eol;
        break;
    }
  }

  // An event stream; sets expected_ when it is well-formed enough that the
  // call's outcome is known, and notes the requests that come before the
  // response.
  std::string stream(const json::Value& id, const std::string& method, bool clean) const {
    Stream s;
    s.eol = in_.PickValueInArray<std::string>({"\n", "\r\n", "\r"});
    if (rarely(16)) s.text = "\xEF\xBB\xBF";
    for (int n = in_.ConsumeIntegralInRange(0, 8); n > 0; --n) writeStreamItem(s, id, method, clean);
    // Most streams end in the response, as services send them.
    if (!s.responded && !rarely(6)) writeResponse(s, id, method, clean);
    if (!s.responded || s.raw) expected_.reset();
    if (s.raw) anyRaw_ = true;
    before_ = std::move(s.before);
    // An unfinished last event, never dispatched.
    if (rarely(8)) s.text += "data: {\"jsonrpc\":\"2.0\",\"id\":1";
    return std::move(s.text);
  }

  // What a request of the client's own thread asks, once its form is
  // checked: the id and method of its message (none for a DELETE).
  struct Asked {
    json::Value id = nullptr;
    std::string method;
  };

  Asked checkRequest(const http::Request& request) const {
    checkHeaders(request);
    if (request.url != kEndpoint) fault("a request to another URL");
    if (request.method == "DELETE") {
      if (session_.empty()) fault("a DELETE without a session");
      if (deleted_) fault("a second DELETE");
      deleted_ = true;
    } else if (request.method != "POST") {
      fault("a request that is neither POST nor DELETE");
    }
    Asked asked;
    if (request.method == "POST") {
      auto message = json::parse(request.body);
      if (!message || !message->is_object()) fault("a POST body that is not a JSON object");
      if ((*message)["jsonrpc"] != "2.0") fault("a message without \"jsonrpc\": \"2.0\"");
      if (!(*message)["method"].is_string()) fault("a message from the client without a method");
      asked.method = (*message)["method"].get<std::string>();
      if (message->contains("id")) asked.id = (*message)["id"];
      checkName(request, *message);
    }
    return asked;
  }

  // An exchange that fails before any reply: the deadline passes, or the
  // connection is refused.
  Result<http::Response> refused() const {
    if (in_.ConsumeBool()) return std::unexpected(Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
    return std::unexpected(Error("Post \"" + std::string(kEndpoint) + "\": connection refused"));
  }

  // A reply's status, its media type (set in type; "-" for none) and the
  // session identifier it gives.
  http::Response replyHead(std::string& type) const {
    http::Response response;
    response.status = in_.PickValueInArray(
        {200, 200, 200, 200, 202, 204, 400, 401, 404, 404, 405, 429, 500, 503,
         in_.ConsumeIntegralInRange(100, 599)});
    type = in_.PickValueInArray<std::string>(
        {"application/json", "application/json", "text/event-stream", "text/event-stream",
         "application/json; charset=utf-8", " Text/Event-Stream ;x=y", "text/plain", "", "-",
         headerText(in_.ConsumeRandomLengthString(24))});
    if (type != "-") response.headers.push_back({"Content-Type", type});
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0: response.headers.push_back({"Mcp-Session-Id", "s-1"}); break;
      case 1: response.headers.push_back({"Mcp-Session-Id", session_}); break;
      case 2: response.headers.push_back({"Mcp-Session-Id", headerText(in_.ConsumeRandomLengthString(24))}); break;
      default: break;
    }
    return response;
  }

  // A reply's body of this kind; sets expected_ when the reply is clean and
  // answers the call.
  std::string replyBody(Kind kind, const Asked& asked, bool clean) const {
    switch (kind) {
      case Kind::Raw:
        anyRaw_ = true;
        return in_.ConsumeRandomLengthString(4096);
      case Kind::Json: {
        bool ours = false;
        const json::Value r = responseTo(asked.id, asked.method, &ours);
        if (clean && ours) expected_ = roundTripped(r);
        return json::compact(r);
      }
      case Kind::Stream: return stream(asked.id, asked.method, clean);
      case Kind::Empty: break;
    }
    return {};
  }

  // A Content-Length, right or wrong, or none.
  void lengthHeader(http::Response& response, const std::string& body) const {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0: response.headers.push_back({"Content-Length", std::to_string(body.size())}); break;
      case 1: response.headers.push_back({"Content-Length", std::to_string(body.size() + in_.ConsumeIntegral<std::uint32_t>())}); break;
      case 2: response.headers.push_back({"Content-Length", "99999999999999999999999"}); break;
      case 3: response.headers.push_back({"Content-Length", headerText(in_.ConsumeRandomLengthString(8))}); break;
      default: break;
    }
  }

  // The reply's state as the client's head sink sees it decides the
  // session from here on: the first identifier of a 2xx reply. The call's
  // outcome is not known when the reply changes the session, is past the
  // reply limit or its count of JSON values, or has a wrong Content-Length.
  void takeHead(const http::Response& response, const std::string& body) const {
    const std::string given = response.header("Mcp-Session-Id").value_or("");
    const bool ok = response.status >= 200 && response.status < 300;
    if (ok && !given.empty() && given != session_ && !session_.empty()) expected_.reset();
    if (body.size() * 32 > replyLimit_) expected_.reset();
    if (response.header("Content-Length") && response.header("Content-Length") != std::to_string(body.size()))
      expected_.reset();
    std::lock_guard lock(mutex_);
    if (ok && !given.empty() && session_.empty()) session_ = given;
  }

  // The body in pieces of the input's choosing, cut off after cutOff bytes
  // (by the connection or the deadline) when that is short of its end.
  Result<http::Response> sendBody(http::Response response, const std::string& body, bool cut,
                                  const http::BodySink& onBody) const {
    std::vector<std::size_t> cuts;
    for (int n = in_.ConsumeIntegralInRange(0, 6); n > 0; --n)
      cuts.push_back(in_.ConsumeIntegralInRange<std::size_t>(1, 128));
    const std::size_t cutOff = cut ? in_.ConsumeIntegralInRange<std::size_t>(0, body.size())
                                           : body.size();
    if (cutOff < body.size()) expected_.reset();
    if (expected_) {
      // Each request before the response is answered before the call
      // returns.
      std::lock_guard lock(mutex_);
      for (auto& r : before_) expectAnswered_.insert(r);
    }
    std::size_t at = 0, k = 0;
    while (at < cutOff) {
      const std::size_t len = std::min(cuts.empty() ? cutOff : cuts[k++ % cuts.size()], cutOff - at);
      if (onBody && !onBody(std::string_view(body).substr(at, len))) {
        response.stopped = true;
        return response;
      }
      at += len;
    }
    if (cutOff < body.size()) {
      expected_.reset();
      if (in_.ConsumeBool()) return std::unexpected(Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
      return std::unexpected(Error("Post \"" + std::string(kEndpoint) +
                                   "\": transfer closed with outstanding read data remaining"));
    }
    return response;
  }

  Result<http::Response> exchange(const http::Request& request, const http::BodySink& onBody,
                                  const http::HeadSink& onHead) const {
    expected_.reset();
    before_.clear();
    const Asked asked = checkRequest(request);
    // How the exchange goes: refused before any reply, or a reply.
    if (rarely(16)) return refused();
    std::string type;
    http::Response response = replyHead(type);
    const Kind kind = in_.PickValueInArray({Kind::Json, Kind::Json, Kind::Stream, Kind::Stream,
                                            Kind::Stream, Kind::Raw, Kind::Empty});
    if (kVerbose)
      std::fprintf(stderr, "%s %s: %d %s, body kind %d\n", request.method.c_str(), asked.method.c_str(),
                   response.status, type.c_str(), static_cast<int>(kind));
    const bool clean = response.status == 200 && !asked.id.is_null() &&
                       (type == "application/json") == (kind == Kind::Json) &&
                       (type == "text/event-stream") == (kind == Kind::Stream);
    const std::string body = replyBody(kind, asked, clean);
    lengthHeader(response, body);
    takeHead(response, body);
    // One reply in ten is cut off, by the connection or the deadline.
    const bool cut = rarely(10);
    if (onHead && !onHead(response)) {
      response.stopped = true;
      return response;
    }
    return sendBody(std::move(response), body, cut, onBody);
  }

  FuzzedDataProvider& in_;
  const std::thread::id owner_;
  const std::size_t replyLimit_;
  int answerStatus_ = 202;
  // Owner-thread state.
  mutable std::optional<json::Value> expected_;
  mutable std::vector<std::string> before_;  // requests before the response
  mutable int nextAsk_ = 0;
  mutable bool deleted_ = false;
  // Shared with the answer workers.
  mutable std::mutex mutex_;
  mutable std::string session_;
  mutable std::map<std::string, std::string> asked_;  // request id -> method
  mutable std::set<std::string> answered_;
  mutable std::set<std::string> expectAnswered_;
  // Whether the service has sent bytes of no known shape, which may hold
  // requests of their own.
  mutable bool anyRaw_ = false;
  mutable int inFlight_ = 0;
};

json::Value meta(std::string_view revision) {
  json::Value m = json::Value::object();
  m["io.modelcontextprotocol/protocolVersion"] = revision;
  json::Value params = json::Value::object();
  params["_meta"] = std::move(m);
  return params;
}

// The latest revision when the service's discover reply lists it; "" when
// the handshake falls back to initialize.
std::string discoverRevision(tw::session::ProtocolClient& client, const FakeService& service) {
  std::string revision;
  auto r = client.call("server/discover", meta(tw::session::kLatestRevision));
  service.checkCall(r);
  if (r && r->is_object() && r->contains("supportedVersions") &&
      (*r)["supportedVersions"].is_array())
    for (const auto& v : (*r)["supportedVersions"])
      if (v == std::string(tw::session::kLatestRevision)) revision = v.get<std::string>();
  return revision;
}

// The initialize handshake; returns the revision in force after it.
std::string initialize(tw::session::ProtocolClient& client, const FakeService& service) {
  std::string revision;
  json::Value params = json::Value::object();
  params["protocolVersion"] = "2025-11-25";
  params["capabilities"] = json::Value::object();
  auto r = client.call("initialize", params);
  service.checkCall(r);
  // Only a revision the client knows is taken, as the session does.
  if (r && r->is_object() && r->contains("protocolVersion"))
    for (const auto known : kRevisions)
      if ((*r)["protocolVersion"] == std::string(known)) revision = known;
  if (revision.empty()) revision = "2025-11-25";
  client.setRevision(revision);
  auto st = client.notify("notifications/initialized", nullptr);
  service.checkSettled();
  if (!st && st.error().message().empty()) fault("a failure without a message");
  return revision;
}

// The handshake (discover first when asked, then initialize unless the
// discover reply settled the revision), the tool calls and the close.
void runSession(FakeService& service, const tw::session::Limits& limits, const std::string& tool,
                bool discover, int calls) {
  tw::session::ProtocolClient client(service, std::string(kEndpoint),
                                     http::Clock::now() + 120s, limits);
  std::string revision = discover ? discoverRevision(client, service) : "";
  if (revision.empty()) {
    revision = initialize(client, service);
  } else {
    client.setRevision(revision);
  }
  if (client.revision() != revision) fault("the revision set is not the one in force");

  for (int i = 0; i < calls; ++i) {
    json::Value params = revision >= tw::session::kLatestRevision
                             ? meta(revision)
                             : json::Value(json::Value::object());
    params["name"] = tool;
    params["arguments"] = json::Value::object();
    service.checkCall(client.call("tools/call", params));
  }
  if (client.sessionId() != service.session() && !client.sessionId().empty())
    fault("the client keeps another session identifier than the service gave first");
  client.close(5s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::size_t threadsBefore = threadCount();
  FuzzedDataProvider in(data, size);
  tw::session::Limits limits;
  limits.http = 60s;
  limits.answer = 5s;
  limits.reply = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(1, 4096)
                                  : tw::session::kReplyLimit;
  const std::string tool = in.ConsumeRandomLengthString(48);
  const bool discover = in.ConsumeBool();
  const int calls = in.ConsumeIntegralInRange(1, 2);

  FakeService service(in, limits.reply);
  runSession(service, limits, tool, discover, calls);
  // A joined thread may still be counted for a moment while the kernel
  // finishes its exit, so the count is given a second to settle.
  for (int i = 0; threadCount() != threadsBefore; ++i) {
    if (i == 1000) fault("answer threads left running");
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}
