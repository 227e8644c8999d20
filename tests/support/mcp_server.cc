/*
 * Plays the server side of a JSON-RPC conversation, over a real loopback socket or inside the
 * process through a scriptedClient. Either way a request becomes a receivedRequest, is logged, and
 * is answered by a handler or a built-in default; the resulting reply is turned into a
 * transport-neutral answer that send() gives to httplib and play() gives to the scripted client.
 * Streams may pause until the client posts an answer from another thread, so the log, the handlers
 * and the counters share one mutex, and handlers run outside it. Destruction raises a stop flag
 * that ends those waits.
 */
#include "support/mcp_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/mcp_server_system.h"
#include "support/names.h"

namespace tw::testing {
namespace {

// An SSE event carrying data, one "data:" line per line of it.
std::string eventText(const std::string& data, const std::string& id) {
  // An empty data still gives one "data: " line, and "a\nb" gives "data: a" and "data: b". The
  // blank line added at the end is what makes an SSE reader dispatch the event.
  std::string text;
  if (!id.empty()) text += "id: " + id + "\n";
  text += "event: message\n";
  std::size_t start = 0;
  for (;;) {
    const auto nl = data.find('\n', start);
    // On the last line nl is npos, so the count is huge and substr cuts it at the end of data.
    // After a trailing newline start equals data.size(), which substr accepts and answers with an
    // empty string.
    text += "data: " + data.substr(start, nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return text + "\n";
}

}  // namespace

std::optional<std::string> receivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

std::string receivedRequest::method() const {
  // The body may be any JSON value, an array for instance, so the type is checked before the
  // lookup. A method that is not a string counts as none, and post() then treats the message as an
  // answer of the client.
  if (Message.is_object())
    if (const auto it = Message.find("method"); it != Message.end() && it->is_string())
      return it->get<std::string>();
  return "";
}

json::jsonValue receivedRequest::params() const {
  if (Message.is_object())
    if (const auto it = Message.find("params"); it != Message.end()) return *it;
  // Becomes JSON null, so absent params and an explicit null look the same to a handler.
  return nullptr;
}

streamEvent streamEvent::raw(std::string Text) {
  streamEvent e;
  e.Text = std::move(Text);
  return e;
}

streamEvent streamEvent::of(json::jsonValue Message, std::string ID) {
  streamEvent e;
  e.Message = std::move(Message);
  e.ID = std::move(ID);
  return e;
}

// Message needs an "id" that the client will send back unchanged, since the stream waits for
// exactly that value. ID is the SSE field and plays no part in the wait.
streamEvent streamEvent::request(json::jsonValue Message, std::string ID) {
  streamEvent e = of(std::move(Message), std::move(ID));
  e.AwaitAnswer = true;
  return e;
}

reply reply::ok(json::jsonValue Result) {
  reply r;
  r.Result = std::move(Result);
  return r;
}

reply reply::rpcError(int code, std::string message, json::jsonValue data) {
  json::jsonValue Error = json::jsonValue::object();
  Error["code"] = code;
  Error["message"] = std::move(message);
  if (!data.is_null()) Error["data"] = std::move(data);
  reply r;
  r.Error = std::move(Error);
  return r;
}

reply reply::http(int Status, std::string Body, std::string ContentType) {
  reply r;
  r.Status = Status;
  // Set even when Body is empty, and that is what makes write() skip the JSON-RPC response:
  // http(202) sends no "result".
  r.Body = std::move(Body);
  r.ContentType = std::move(ContentType);
  return r;
}

namespace {

// An answer as it goes out, whatever carries it.
struct outgoing {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Sent as Content-Type; empty: no body at all.
  std::string ContentType;
  std::string Body;
  // When set, writes the body piece by piece instead of Body, chunked;
  // false when a piece was refused or the body is cut off.
  std::function<bool(const std::function<bool(std::string_view)>&)> Stream;
};

}  // namespace

// Mu guards Stopping, Log, Answers, the counters and Handlers, which several exchanges touch at
// once. Options, Client and Port are settled during construction and read without it. The
// callbacks hold a reference to this object, so it has to stay at one address.
struct mcpServer::implState {
  explicit implState(serverOptions o) : Options(std::move(o)) {}

  serverOptions Options;
  // The client the server plays to in process; null when it listens.
  scriptedClient* Client = nullptr;
  httplib::Server Server;
  std::thread Thread;
  int Port = 0;

  mutable std::mutex Mu;
  // Signals three different events: an answer arrived, a batch is full, the server is stopping.
  // Waiters therefore test their own condition, and notify_all is needed, as notify_one could wake
  // the wrong one.
  std::condition_variable Answered;
  bool Stopping = false;
  std::vector<receivedRequest> Log;
  std::set<std::string> Answers;  // ids (compact JSON) the client answered
  int Answering = 0, PeakAnswering = 0;
  int Held = 0, Batch = 0;  // answers held in the current batch, its number
  std::map<std::string, requestHandler> Handlers;

  // Logs a request and hands it back.
  receivedRequest record(receivedRequest r) {
    // A body that does not parse leaves Message null; the request is logged all the same.
    if (auto parsed = json::parse(r.Body)) r.Message = std::move(*parsed);
    std::lock_guard lock(Mu);
    Log.push_back(r);
    return r;
  }

  requestHandler handlerFor(const std::string& method) {
    std::lock_guard lock(Mu);
    const auto it = Handlers.find(method);
    // Hands out a copy, so the handler runs without the lock and on() may replace the entry
    // meanwhile. An empty function means that the caller uses its default.
    return it == Handlers.end() ? requestHandler() : it->second;
  }

  reply defaults(const receivedRequest& r) {
    const std::string method = r.method();
    if (method == "server/discover") {
      if (Options.DiscoverVersions.empty()) return reply::rpcError(-32601, "method not found");
      json::jsonValue result = json::jsonValue::object();
      result["supportedVersions"] = Options.DiscoverVersions;
      result["capabilities"] = {{"tools", json::jsonValue::object()}};
      result["serverInfo"] = {{"name", "test-server"}, {"version", "0"}};
      return reply::ok(std::move(result));
    }
    if (method == "initialize") {
      json::jsonValue result = json::jsonValue::object();
      result["protocolVersion"] = Options.InitializeVersion;
      result["capabilities"] = {{"tools", json::jsonValue::object()}};
      result["serverInfo"] = {{"name", "test-server"}, {"version", "0"}};
      return reply::ok(std::move(result));
    }
    if (method.starts_with("notifications/")) return reply::http(202);
    if (method == "tools/list") return reply::ok({{"tools", json::jsonValue::array()}});
    if (method == "tools/call") {
      const json::jsonValue params = r.params();
      json::jsonValue echo = json::jsonValue::object();
      // Missing arguments are echoed as null rather than {}, so a test can tell a call without
      // arguments from one with an empty object.
      echo["arguments"] = params.is_object() && params.contains("arguments") ? params["arguments"]
                                                                              : json::jsonValue();
      echo["name"] = params.is_object() && params.contains("name") ? params["name"] : json::jsonValue();
      return reply::ok({{"content", json::jsonValue::array()}, {"structuredContent", echo}});
    }
    return reply::rpcError(-32601, "method not found");
  }

  // Waits until the client has answered the request with this id.
  void awaitAnswer(const json::jsonValue& id) {
    // Compact JSON keeps the type of the id: 7 and "7" are different keys, so an answer that
    // changes the type does not end the wait.
    const std::string key = json::compact(id);
    std::unique_lock lock(Mu);
    // Answers keeps its ids for the server's life. An answer that came before this wait began
    // still counts, but a second request with the same id would not wait at all.
    Answered.wait(lock, [&] { return Stopping || Answers.count(key) > 0; });
  }

  // The reply to a request with this id as it goes out.
  outgoing write(const reply& reply, const json::jsonValue& id) {
    // Called without the lock, so it may block while other exchanges go on.
    if (reply.Before) reply.Before();
    outgoing out;
    out.Status = reply.Status;
    out.Headers = reply.Headers;
    const std::string session = reply.SessionID.empty() ? Options.SessionID : reply.SessionID;
    if (!session.empty()) out.Headers.emplace_back("Mcp-Session-Id", session);
    if (reply.Body && reply.Chunked) {
      out.ContentType = reply.ContentType.empty() ? "text/plain" : reply.ContentType;
      // The body is copied into the function because it runs after write() has returned, when the
      // reply may be gone. 10000 bytes go out as pieces of 4096, 4096 and 1808.
      out.Stream = [body = *reply.Body](const std::function<bool(std::string_view)>& write) {
        for (std::size_t at = 0; at < body.size(); at += 4096)
          if (!write(std::string_view(body).substr(at, 4096))) return false;
        return true;
      };
      return out;
    }
    if (reply.Body) {
      if (!reply.Body->empty() || !reply.ContentType.empty()) {
        out.ContentType = reply.ContentType.empty() ? "text/plain" : reply.ContentType;
        out.Body = *reply.Body;
      }
      return out;
    }
    // A reply with nothing but a status and headers. Events alone do not make a stream: without
    // Stream, Cut or Endless they are not sent.
    if (!reply.Result && !reply.Error && !reply.Stream && !reply.Cut && reply.Endless.empty())
      return out;

    json::jsonValue response = json::jsonValue::object();
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    // Error wins when both are set. With neither, which happens here just for streams, the result
    // is an empty object.
    if (reply.Error) response["error"] = *reply.Error;
    else response["result"] = reply.Result.value_or(json::jsonValue::object());
    if (!reply.Stream && !reply.Cut && reply.Endless.empty()) {
      out.ContentType = reply.ContentType.empty() ? "application/json" : reply.ContentType;
      out.Body = json::compact(response);
      return out;
    }
    out.ContentType = reply.ContentType.empty() ? "text/event-stream" : reply.ContentType;
    // Captures reply and response by value, since the stream is written after this call returns;
    // awaitAnswer() and Stopping are reached through this.
    out.Stream = [this, reply, response](const std::function<bool(std::string_view)>& write) {
      for (const auto& event : reply.Events) {
        const std::string text =
            event.Text.empty() ? eventText(json::compact(event.Message), event.ID) : event.Text;
        if (!write(text)) return false;
        // The wait follows the write, as the client cannot answer a request it has not seen. The
        // answer arrives as another POST on another thread, so no lock is held here.
        if (event.AwaitAnswer) awaitAnswer(event.Message.value("id", json::jsonValue()));
      }
      // False without a refused piece leaves the body unfinished: send() then skips sink.done(),
      // and the scripted client fails the exchange.
      if (reply.Cut) return false;
      while (!reply.Endless.empty()) {
        {
          std::lock_guard lock(Mu);
          // Checked before each piece, so that destroying the server ends a body that has no end
          // of its own. The lock is dropped before write, which may block.
          if (Stopping) return false;
        }
        if (!write(reply.Endless)) return false;
      }
      if (reply.Respond) {
        if (!write(eventText(json::compact(response), reply.ResponseID))) return false;
      }
      return true;
    };
    return out;
  }

  // The answer to a POST.
  outgoing post(receivedRequest received) {
    const receivedRequest r = record(std::move(received));
    const std::string method = r.method();
    // Also taken by a POST that is not JSON. It is answered 202 and counted like an answer, but
    // adds no id to Answers.
    if (method.empty()) {
      // An answer of the client to one of the server's requests.
      {
        std::lock_guard lock(Mu);
        // Counted before any holding, so the peak includes answers that are waiting for their
        // batch.
        PeakAnswering = std::max(PeakAnswering, ++Answering);
        if (r.Message.is_object() && r.Message.contains("id"))
          Answers.insert(json::compact(r.Message["id"]));
      }
      // Wakes a stream in awaitAnswer() before this POST is held, so the stream can go on although
      // the answer has not got its 202 yet.
      Answered.notify_all();
      {
        std::unique_lock lock(Mu);
        if (Options.HoldAnswers > 1) {
          // With HoldAnswers 3, the first two answers wait with mine 0; the third brings Held to
          // 3, resets it to 0, moves Batch to 1 and wakes them.
          if (++Held == Options.HoldAnswers) {
            // The last of the batch lets the others go.
            Held = 0;
            ++Batch;
            Answered.notify_all();
          } else {
            // Waiters compare the batch number rather than Held, because the next batch may
            // already have raised Held again by the time they wake.
            const int mine = Batch;
            Answered.wait(lock, [&] { return Stopping || Batch != mine; });
          }
        }
        --Answering;
      }
      Answered.notify_all();
      outgoing out;
      out.Status = 202;
      return out;
    }
    const requestHandler handler = handlerFor(method);
    // Runs outside the lock, so a handler may call received() or on(). The request it is answering
    // is already in the log.
    const reply reply = handler ? handler(r) : defaults(r);
    const json::jsonValue id = r.Message.is_object() && r.Message.contains("id") ? r.Message["id"]
                                                                              : json::jsonValue();
    return write(reply, id);
  }

  // The answer to a DELETE.
  outgoing remove(receivedRequest received) {
    const receivedRequest r = record(std::move(received));
    // Shares the map with the JSON-RPC methods, under the HTTP method's name.
    const requestHandler handler = handlerFor("DELETE");
    return write(handler ? handler(r) : reply::http(200), nullptr);
  }

  // What the client's exchange carried, as the server records it.
  static receivedRequest fromWire(const httplib::Request& req) {
    receivedRequest r;
    r.HTTPMethod = req.method;
    for (const auto& [k, v] : req.headers) r.Headers.emplace_back(k, v);
    r.Body = req.body;
    return r;
  }

  // Writes an answer to the connection.
  static void send(outgoing out, httplib::Response& res) {
    res.status = out.Status;
    for (const auto& [k, v] : out.Headers) res.set_header(k, v);
    if (out.Stream) {
      // httplib calls the provider after the route's handler has returned, so the stream is moved
      // into it. Returning false drops the connection without the final chunk; done() is what ends
      // the body properly.
      res.set_chunked_content_provider(
          out.ContentType, [stream = std::move(out.Stream)](std::size_t, httplib::DataSink& sink) {
            if (!stream([&](std::string_view piece) { return sink.write(piece.data(), piece.size()); }))
              return false;
            sink.done();
            return true;
          });
    } else if (!out.ContentType.empty()) {
      res.set_content(out.Body, out.ContentType);
    }
  }

  // Answers an exchange of the scripted client as the endpoint would.
  scriptedReply play(const http::request& request) {
    receivedRequest r;
    r.HTTPMethod = request.Method.empty() ? "GET" : request.Method;
    for (const auto& h : request.Headers) r.Headers.emplace_back(h.Name, h.Value);
    r.Body = request.Body;
    outgoing out;
    if (r.HTTPMethod == "POST") {
      out = post(std::move(r));
    } else if (r.HTTPMethod == "DELETE") {
      out = remove(std::move(r));
    } else {
      // Neither recorded nor passed to a handler.
      out.Status = 404;
    }
    scriptedReply played;
    played.Status = out.Status;
    for (auto& [k, v] : out.Headers) played.Headers.push_back({std::move(k), std::move(v)});
    if (!out.ContentType.empty()) played.Headers.push_back({"Content-Type", out.ContentType});
    played.Body = std::move(out.Body);
    if (out.Stream)
      played.Stream = [stream = std::move(out.Stream)](const http::bodySink& sink) {
        // roundTrip() runs this outside the client's lock, so a stream waiting for an answer does
        // not block the exchange that brings it.
        return stream(sink);
      };
    return played;
  }
};

mcpServer::mcpServer() : mcpServer(serverOptions{}) {}

mcpServer::mcpServer(serverOptions options) : impl_(std::make_unique<implState>(std::move(options))) {
  implState& impl = *impl_;
  // A held answer or a paused stream occupies a worker until it is released, so HoldAnswers plus
  // the open streams must fit within 16.
  impl.Server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The run's HTTP client keeps its connections after a session, and may
  // outlive this server; an idle one is let go after a second, so that
  // where the server's side cannot be shut down from here (Windows) the
  // server still stops promptly.
  impl.Server.set_keep_alive_timeout(1);
  impl.Server.Post("/mcp", [&impl](const httplib::Request& req, httplib::Response& res) {
    implState::send(impl.post(implState::fromWire(req)), res);
  });
  impl.Server.Delete("/mcp", [&impl](const httplib::Request& req, httplib::Response& res) {
    implState::send(impl.remove(implState::fromWire(req)), res);
  });
  // Binding comes before the thread starts, so origin() is right as soon as the constructor
  // returns, and a failure throws while there is no thread to join.
  impl.Port = impl.Server.bind_to_any_port("127.0.0.1");
  if (impl.Port <= 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  impl.Thread = std::thread([&impl] { impl.Server.listen_after_bind(); });
  // stop() is only heard once the accept loop runs; wait for it briefly so
  // a server destroyed at once still shuts down.
  while (!impl.Server.is_running()) std::this_thread::yield();
}

mcpServer::mcpServer(serverOptions options, scriptedClient& client)
    : impl_(std::make_unique<implState>(std::move(options))) {
  impl_->Client = &client;
  // The client asks the responder when its own queue is empty, so replies queued with reply() go
  // first and do not reach this server's log.
  client.respond([&impl = *impl_](const http::request& request) { return impl.play(request); });
}

mcpServer::~mcpServer() {
  {
    std::lock_guard lock(impl_->Mu);
    // Set under the lock, so a waiter that has just tested its condition cannot fall asleep and
    // miss the notification.
    impl_->Stopping = true;
  }
  impl_->Answered.notify_all();
  if (impl_->Client) {
    impl_->Client->respond(nullptr);
    // In process no thread was started, so there is nothing to stop or join.
    return;
  }
  impl_->Server.stop();
  sys::shutDownConnections(impl_->Port);
  // Comes last: listen_after_bind() returns after stop() has been heard and the workers have
  // finished, and the workers use the state that is freed next.
  impl_->Thread.join();
}

std::string mcpServer::origin() const {
  if (impl_->Client) return "http://127.0.0.1:1";
  return "http://127.0.0.1:" + std::to_string(impl_->Port);
}

bool mcpServer::inProcess() const { return impl_->Client != nullptr; }

void mcpServer::on(const std::string& method, requestHandler handler) {
  std::lock_guard lock(impl_->Mu);
  // Replaces an earlier handler for the method; a request that has already fetched its copy still
  // gets the old one.
  impl_->Handlers[method] = std::move(handler);
}

std::vector<receivedRequest> mcpServer::received() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->Log;
}

std::vector<std::string> mcpServer::methods() const {
  std::vector<std::string> out;
  // Works on a snapshot, so the lock is not held while the names are gathered.
  for (const auto& r : received()) {
    if (r.HTTPMethod != "POST") out.push_back(r.HTTPMethod);
    else if (const auto m = r.method(); !m.empty()) out.push_back(m);
    else out.push_back("response");
  }
  return out;
}

int mcpServer::peakAnswers() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->PeakAnswering;
}

std::optional<receivedRequest> mcpServer::last(const std::string& method) const {
  const auto all = received();
  // Searches from the newest back. An empty method finds the client's latest answer, whereas
  // "response", the name methods() gives it, does not.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((it->HTTPMethod == "POST" ? it->method() : it->HTTPMethod) == method) return *it;
  return std::nullopt;
}

}  // namespace tw::testing
