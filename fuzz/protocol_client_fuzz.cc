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
#include "session/client_answers.h"
#include "session/protocol_client.h"
#include "text/base64.h"

namespace {

using namespace std::chrono_literals;
using tw::error;
using tw::errorKind;
using tw::result;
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
json::jsonValue fuzzValue(FuzzedDataProvider& in, int depth = 0) {
  switch (in.ConsumeIntegralInRange(0, depth >= 3 ? 4 : 6)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegralInRange<std::int64_t>(-1000, 1000000);
    case 3: return in.ConsumeFloatingPoint<double>();
    case 4: return in.ConsumeRandomLengthString(32);
    case 5: {
      json::jsonValue a = json::jsonValue::array();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) a.push_back(fuzzValue(in, depth + 1));
      return a;
    }
    default: {
      json::jsonValue o = json::jsonValue::object();
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
        o[in.ConsumeRandomLengthString(8)] = fuzzValue(in, depth + 1);
      return o;
    }
  }
}

// The number reads back as a double when it is not finite JSON; keep
// values the reader returns as they are.
json::jsonValue roundTripped(const json::jsonValue& v) {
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
class fakeService final : public http::httpClient {
 public:
  fakeService(FuzzedDataProvider& in, std::size_t replyLimit)
      : in_(in), owner_(std::this_thread::get_id()), replyLimit_(replyLimit) {
    answerStatus_ = in.PickValueInArray({202, 200, 204, 400, 500});
  }

  result<http::response> roundTrip(http::request request, const http::bodySink& onBody,
                                   const http::headSink& onHead,
                                   std::optional<http::clock::time_point>) override {
    if (std::this_thread::get_id() != owner_) return answer(request, onHead);
    return exchange(request, onBody, onHead);
  }
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(60); }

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
  const std::optional<json::jsonValue>& expected() const { return expected_; }

  void checkCall(const tw::session::callResult<json::jsonValue>& result) const {
    if (kVerbose)
      std::fprintf(stderr, "  -> %s%s\n", result ? "result " : "failure ",
                   (result ? json::compact(*result) : result.error().Error.message()).substr(0, 200).c_str());
    checkSettled();
    if (!result && result.error().Error.message().empty()) fault("a failure without a message");
    if (!expected_) return;
    const json::jsonValue& response = *expected_;
    const auto error = response.find("error");
    if (error != response.end() && !error->is_null()) {
      if (result) fault("a JSON-RPC error answer returned as a result");
      if (error->is_object() && !result.error().RPC) fault("a JSON-RPC error without its details");
      return;
    }
    if (!result) fault("a well-formed response failed: " + result.error().Error.message());
    const auto value = response.find("result");
    const json::jsonValue want = value == response.end() ? json::jsonValue(nullptr) : *value;
    if (*result != want) fault("the call returned another result than the response's");
  }

  bool deleted() const { return deleted_; }
  const std::string& session() const { return session_; }

 private:
  enum class kind { Raw, Json, Stream, Empty };

  // The headers of every request the client sends.
  void checkHeaders(const http::request& request) const {
    std::optional<std::string> sessionHeader;
    for (const auto& h : request.Headers) {
      if (h.Name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
          h.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        fault("a line break or NUL in a request header: " + h.Name);
      if (h.Name == "Mcp-Session-Id") sessionHeader = h.Value;
    }
    std::lock_guard lock(mutex_);
    if (session_.empty() && sessionHeader) fault("a session identifier the service never gave");
    if (!session_.empty() && sessionHeader != session_)
      fault("a request without the session identifier the service gave first");
  }

  static const std::string* header(const http::request& r, std::string_view name) {
    for (const auto& h : r.Headers)
      if (h.Name == name) return &h.Value;
    return nullptr;
  }

  // "Mcp-Name" reads back as the body's "name", whatever that name is.
  static void checkName(const http::request& request, const json::jsonValue& message) {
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
  static std::string answerMethod(const json::jsonValue& answer) {
    const auto result = answer.find("result");
    if (result == answer.end()) return "";
    return result->empty() ? "ping" : "roots/list";
  }

  result<http::response> answer(const http::request& request, const http::headSink& onHead) const {
    {
      std::lock_guard lock(mutex_);
      ++inFlight_;
    }
    checkHeaders(request);
    auto message = json::parse(request.Body);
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
      const json::jsonValue want = tw::session::answerFor(asked == asked_.end()
                                                          ? answerMethod(*message)
                                                          : asked->second);
      for (const auto& [member, value] : want.items()) {
        const auto got = message->find(member);
        if (got == message->end() || roundTripped(*got) != roundTripped(value))
          fault("an answer that is not the one for its request's method");
      }
      if (message->size() != want.size() + 2) fault("an answer with extra members");
    }
    http::response response;
    response.Status = answerStatus_;
    if (onHead && !onHead(response)) response.Stopped = true;
    std::lock_guard lock(mutex_);
    --inFlight_;
    return response;
  }

  // True one time in n, and never once the input is spent: a spent input
  // plays a service that behaves.
  bool rarely(int n) const { return in_.ConsumeIntegralInRange(1, n) == n; }

  // A response to the request with this id, of the input's choosing.
  json::jsonValue responseTo(const json::jsonValue& id, const std::string& method, bool* wellFormed) const {
    json::jsonValue r = json::jsonValue::object();
    r["jsonrpc"] = "2.0";
    const bool ours = !rarely(8);
    // Other ids lie far from the client's own, which count from 1.
    r["id"] = ours ? id : json::jsonValue(in_.ConsumeIntegralInRange<std::int64_t>(100000, 100003));
    *wellFormed = ours;
    if (rarely(5)) {
      json::jsonValue e = json::jsonValue::object();
      e["code"] = in_.PickValueInArray({-32601, -32602, -32022, -32000, 0});
      e["message"] = in_.ConsumeRandomLengthString(24);
      if (in_.ConsumeBool()) e["data"] = fuzzValue(in_);
      r["error"] = !rarely(8) ? std::move(e) : fuzzValue(in_);
      return r;
    }
    json::jsonValue result = json::jsonValue::object();
    if (method == "initialize") {
      result["protocolVersion"] = in_.ConsumeBool() ? in_.ConsumeRandomLengthString(12)
                                                    : std::string(in_.PickValueInArray(kRevisions));
      result["capabilities"] = json::jsonValue::object();
    } else if (method == "server/discover") {
      json::jsonValue versions = json::jsonValue::array();
      for (int n = in_.ConsumeIntegralInRange(0, 2); n > 0; --n)
        versions.push_back(std::string(in_.PickValueInArray(kRevisions)));
      result["supportedVersions"] = std::move(versions);
    } else if (!in_.ConsumeBool()) {
      json::jsonValue text = json::jsonValue::object();
      text["type"] = "text";
      text["text"] = in_.ConsumeRandomLengthString(40);
      result["content"] = json::jsonValue::array({text});
      if (in_.ConsumeBool()) result["structuredContent"] = fuzzValue(in_);
      if (in_.ConsumeBool()) result["isError"] = in_.ConsumeBool();
    } else {
      result = fuzzValue(in_);
    }
    if (!rarely(10)) r["result"] = std::move(result);
    return r;
  }

  // A request of the service's, to be answered.
  json::jsonValue serviceRequest() const {
    json::jsonValue r = json::jsonValue::object();
    r["jsonrpc"] = "2.0";
    const int n = nextAsk_++;
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0: r["id"] = "q" + std::to_string(n); break;
      case 1: r["id"] = json::jsonValue::array({n, "x"}); break;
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
  struct streamText {
    std::string Text;
    std::string Eol;
    bool Responded = false;
    bool Raw = false;
    std::vector<std::string> Before;  // ids of the requests before the response
  };

  // One event: its id and type lines, then its data in lines, split where
  // the data breaks lines.
  void writeEvent(streamText& s, const std::string& data, bool message) const {
    if (rarely(4)) s.Text += "id: " + headerText(in_.ConsumeRandomLengthString(12)) + s.Eol;
    if (!message) s.Text += "event: " + std::string(in_.ConsumeBool() ? "other" : "") + "x" + s.Eol;
    else if (in_.ConsumeBool()) s.Text += "event: message" + s.Eol;
    for (std::size_t at = 0; !data.empty();) {
      const std::size_t end = data.find_first_of("\r\n", at);
      s.Text += (in_.ConsumeBool() ? "data:" : "data: ") + data.substr(at, end - at) + s.Eol;
      if (end == std::string::npos) break;
      at = end + (data.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    s.Text += s.Eol;
  }

  // The response event; the first one to the call, in a stream without raw
  // data so far, sets expected_ when the stream is clean.
  void writeResponse(streamText& s, const json::jsonValue& id, const std::string& method,
                     bool clean) const {
    bool ours = false;
    const json::jsonValue r = responseTo(id, method, &ours);
    if (ours && !s.Responded && !s.Raw) {
      s.Responded = true;
      if (clean) expected_ = roundTripped(r);
    }
    writeEvent(s, json::compact(r), true);
  }

  // One of the things a stream carries, of the input's choosing.
  void writeStreamItem(streamText& s, const json::jsonValue& id, const std::string& method,
                       bool clean) const {
    switch (in_.ConsumeIntegralInRange(0, 6)) {
      case 0: case 1: {
        const json::jsonValue request = serviceRequest();
        if (!s.Responded) s.Before.push_back(json::compact(request["id"]));
        writeEvent(s, json::compact(request), true);
        break;
      }
      case 2: {
        json::jsonValue note = json::jsonValue::object();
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
        s.Raw = true;
        writeEvent(s, in_.ConsumeRandomLengthString(64), true);
        break;
      case 5:
        // An event of another type, which the client passes over.
        writeEvent(s, json::compact(serviceRequest()), false);
        break;
      default:
        s.Text += ":" + headerText(in_.ConsumeRandomLengthString(16)) + s.Eol;
        if (in_.ConsumeBool())
          s.Text += "retry: " + std::to_string(in_.ConsumeIntegral<std::uint16_t>()) + s.Eol;
        break;
    }
  }

  // An event stream; sets expected_ when it is well-formed enough that the
  // call's outcome is known, and notes the requests that come before the
  // response.
  std::string stream(const json::jsonValue& id, const std::string& method, bool clean) const {
    streamText s;
    s.Eol = in_.PickValueInArray<std::string>({"\n", "\r\n", "\r"});
    if (rarely(16)) s.Text = "\xEF\xBB\xBF";
    for (int n = in_.ConsumeIntegralInRange(0, 8); n > 0; --n) writeStreamItem(s, id, method, clean);
    // Most streams end in the response, as services send them.
    if (!s.Responded && !rarely(6)) writeResponse(s, id, method, clean);
    if (!s.Responded || s.Raw) expected_.reset();
    if (s.Raw) anyRaw_ = true;
    before_ = std::move(s.Before);
    // An unfinished last event, never dispatched.
    if (rarely(8)) s.Text += "data: {\"jsonrpc\":\"2.0\",\"id\":1";
    return std::move(s.Text);
  }

  // What a request of the client's own thread asks, once its form is
  // checked: the id and method of its message (none for a DELETE).
  struct asked {
    json::jsonValue ID = nullptr;
    std::string Method;
  };

  asked checkRequest(const http::request& request) const {
    checkHeaders(request);
    if (request.URL != kEndpoint) fault("a request to another URL");
    if (request.Method == "DELETE") {
      if (session_.empty()) fault("a DELETE without a session");
      if (deleted_) fault("a second DELETE");
      deleted_ = true;
    } else if (request.Method != "POST") {
      fault("a request that is neither POST nor DELETE");
    }
    asked asked;
    if (request.Method == "POST") {
      auto message = json::parse(request.Body);
      if (!message || !message->is_object()) fault("a POST body that is not a JSON object");
      if ((*message)["jsonrpc"] != "2.0") fault("a message without \"jsonrpc\": \"2.0\"");
      if (!(*message)["method"].is_string()) fault("a message from the client without a method");
      asked.Method = (*message)["method"].get<std::string>();
      if (message->contains("id")) asked.ID = (*message)["id"];
      checkName(request, *message);
    }
    return asked;
  }

  // An exchange that fails before any reply: the deadline passes, or the
  // connection is refused.
  result<http::response> refused() const {
    if (in_.ConsumeBool()) return std::unexpected(error("context deadline exceeded", errorKind::DeadlineExceeded));
    return std::unexpected(error("Post \"" + std::string(kEndpoint) + "\": connection refused"));
  }

  // A reply's status, its media type (set in type; "-" for none) and the
  // session identifier it gives.
  http::response replyHead(std::string& type) const {
    http::response response;
    response.Status = in_.PickValueInArray(
        {200, 200, 200, 200, 202, 204, 400, 401, 404, 404, 405, 429, 500, 503,
         in_.ConsumeIntegralInRange(100, 599)});
    type = in_.PickValueInArray<std::string>(
        {"application/json", "application/json", "text/event-stream", "text/event-stream",
         "application/json; charset=utf-8", " Text/Event-Stream ;x=y", "text/plain", "", "-",
         headerText(in_.ConsumeRandomLengthString(24))});
    if (type != "-") response.Headers.push_back({"Content-Type", type});
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0: response.Headers.push_back({"Mcp-Session-Id", "s-1"}); break;
      case 1: response.Headers.push_back({"Mcp-Session-Id", session_}); break;
      case 2: response.Headers.push_back({"Mcp-Session-Id", headerText(in_.ConsumeRandomLengthString(24))}); break;
      default: break;
    }
    return response;
  }

  // A reply's body of this kind; sets expected_ when the reply is clean and
  // answers the call.
  std::string replyBody(kind kind, const asked& asked, bool clean) const {
    switch (kind) {
      case kind::Raw:
        anyRaw_ = true;
        return in_.ConsumeRandomLengthString(4096);
      case kind::Json: {
        bool ours = false;
        const json::jsonValue r = responseTo(asked.ID, asked.Method, &ours);
        if (clean && ours) expected_ = roundTripped(r);
        return json::compact(r);
      }
      case kind::Stream: return stream(asked.ID, asked.Method, clean);
      case kind::Empty: break;
    }
    return {};
  }

  // A Content-Length, right or wrong, or none.
  void lengthHeader(http::response& response, const std::string& body) const {
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0: response.Headers.push_back({"Content-Length", std::to_string(body.size())}); break;
      case 1: response.Headers.push_back({"Content-Length", std::to_string(body.size() + in_.ConsumeIntegral<std::uint32_t>())}); break;
      case 2: response.Headers.push_back({"Content-Length", "99999999999999999999999"}); break;
      case 3: response.Headers.push_back({"Content-Length", headerText(in_.ConsumeRandomLengthString(8))}); break;
      default: break;
    }
  }

  // The reply's state as the client's head sink sees it decides the
  // session from here on: the first identifier of a 2xx reply. The call's
  // outcome is not known when the reply changes the session, is past the
  // reply limit or its count of JSON values, or has a wrong Content-Length.
  void takeHead(const http::response& response, const std::string& body) const {
    const std::string given = response.header("Mcp-Session-Id").value_or("");
    const bool ok = response.Status >= 200 && response.Status < 300;
    if (ok && !given.empty() && given != session_ && !session_.empty()) expected_.reset();
    if (body.size() * 32 > replyLimit_) expected_.reset();
    if (response.header("Content-Length") && response.header("Content-Length") != std::to_string(body.size()))
      expected_.reset();
    std::lock_guard lock(mutex_);
    if (ok && !given.empty() && session_.empty()) session_ = given;
  }

  // The body in pieces of the input's choosing, cut off after cutOff bytes
  // (by the connection or the deadline) when that is short of its end.
  result<http::response> sendBody(http::response response, const std::string& body, bool cut,
                                  const http::bodySink& onBody) const {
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
        response.Stopped = true;
        return response;
      }
      at += len;
    }
    if (cutOff < body.size()) {
      expected_.reset();
      if (in_.ConsumeBool()) return std::unexpected(error("context deadline exceeded", errorKind::DeadlineExceeded));
      return std::unexpected(error("Post \"" + std::string(kEndpoint) +
                                   "\": transfer closed with outstanding read data remaining"));
    }
    return response;
  }

  result<http::response> exchange(const http::request& request, const http::bodySink& onBody,
                                  const http::headSink& onHead) const {
    expected_.reset();
    before_.clear();
    const asked asked = checkRequest(request);
    // How the exchange goes: refused before any reply, or a reply.
    if (rarely(16)) return refused();
    std::string type;
    http::response response = replyHead(type);
    const kind kind = in_.PickValueInArray({kind::Json, kind::Json, kind::Stream, kind::Stream,
                                            kind::Stream, kind::Raw, kind::Empty});
    if (kVerbose)
      std::fprintf(stderr, "%s %s: %d %s, body kind %d\n", request.Method.c_str(), asked.Method.c_str(),
                   response.Status, type.c_str(), static_cast<int>(kind));
    const bool clean = response.Status == 200 && !asked.ID.is_null() &&
                       (type == "application/json") == (kind == kind::Json) &&
                       (type == "text/event-stream") == (kind == kind::Stream);
    const std::string body = replyBody(kind, asked, clean);
    lengthHeader(response, body);
    takeHead(response, body);
    // One reply in ten is cut off, by the connection or the deadline.
    const bool cut = rarely(10);
    if (onHead && !onHead(response)) {
      response.Stopped = true;
      return response;
    }
    return sendBody(std::move(response), body, cut, onBody);
  }

  FuzzedDataProvider& in_;
  const std::thread::id owner_;
  const std::size_t replyLimit_;
  int answerStatus_ = 202;
  // Owner-thread state.
  mutable std::optional<json::jsonValue> expected_;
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

json::jsonValue meta(std::string_view revision) {
  json::jsonValue m = json::jsonValue::object();
  m["io.modelcontextprotocol/protocolVersion"] = revision;
  json::jsonValue params = json::jsonValue::object();
  params["_meta"] = std::move(m);
  return params;
}

// The latest revision when the service's discover reply lists it; "" when
// the handshake falls back to initialize.
std::string discoverRevision(tw::session::protocolClient& client, const fakeService& service) {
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
std::string initialize(tw::session::protocolClient& client, const fakeService& service) {
  std::string revision;
  json::jsonValue params = json::jsonValue::object();
  params["protocolVersion"] = "2025-11-25";
  params["capabilities"] = json::jsonValue::object();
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
void runSession(fakeService& service, const tw::session::sessionLimits& limits, const std::string& tool,
                bool discover, int calls) {
  tw::session::protocolClient client(service, std::string(kEndpoint),
                                     http::clock::now() + 120s, limits);
  std::string revision = discover ? discoverRevision(client, service) : "";
  if (revision.empty()) {
    revision = initialize(client, service);
  } else {
    client.setRevision(revision);
  }
  if (client.revision() != revision) fault("the revision set is not the one in force");

  for (int i = 0; i < calls; ++i) {
    json::jsonValue params = revision >= tw::session::kLatestRevision
                             ? meta(revision)
                             : json::jsonValue(json::jsonValue::object());
    params["name"] = tool;
    params["arguments"] = json::jsonValue::object();
    service.checkCall(client.call("tools/call", params));
  }
  if (client.sessionID() != service.session() && !client.sessionID().empty())
    fault("the client keeps another session identifier than the service gave first");
  client.close(5s, 2s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::size_t threadsBefore = threadCount();
  FuzzedDataProvider in(data, size);
  tw::session::sessionLimits limits;
  limits.Answer = 5s;
  limits.Reply = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(1, 4096)
                                  : tw::session::kReplyLimit;
  const std::string tool = in.ConsumeRandomLengthString(48);
  const bool discover = in.ConsumeBool();
  const int calls = in.ConsumeIntegralInRange(1, 2);

  fakeService service(in, limits.Reply);
  runSession(service, limits, tool, discover, calls);
  // A joined thread may still be counted for a moment while the kernel
  // finishes its exit, so the count is given a second to settle.
  for (int i = 0; threadCount() != threadsBefore; ++i) {
    if (i == 1000) fault("answer threads left running");
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}
