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
  std::string text;
  if (!id.empty()) text += "id: " + id + "\n";
  text += "event: message\n";
  std::size_t start = 0;
  for (;;) {
    const auto nl = data.find('\n', start);
    text += "data: " + data.substr(start, nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return text + "\n";
}

}  // namespace

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return std::nullopt;
}

std::string Received::method() const {
  if (message.is_object())
    if (const auto it = message.find("method"); it != message.end() && it->is_string())
      return it->get<std::string>();
  return "";
}

json::Value Received::params() const {
  if (message.is_object())
    if (const auto it = message.find("params"); it != message.end()) return *it;
  return nullptr;
}

StreamEvent StreamEvent::raw(std::string text) {
  StreamEvent e;
  e.text = std::move(text);
  return e;
}

StreamEvent StreamEvent::of(json::Value message, std::string id) {
  StreamEvent e;
  e.message = std::move(message);
  e.id = std::move(id);
  return e;
}

StreamEvent StreamEvent::request(json::Value message, std::string id) {
  StreamEvent e = of(std::move(message), std::move(id));
  e.awaitAnswer = true;
  return e;
}

Reply Reply::ok(json::Value result) {
  Reply r;
  r.result = std::move(result);
  return r;
}

Reply Reply::rpcError(int code, std::string message, json::Value data) {
  json::Value error = json::Value::object();
  error["code"] = code;
  error["message"] = std::move(message);
  if (!data.is_null()) error["data"] = std::move(data);
  Reply r;
  r.error = std::move(error);
  return r;
}

Reply Reply::http(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

struct McpServer::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable answered;
  bool stopping = false;
  std::vector<Received> log;
  std::set<std::string> answers;  // ids (compact JSON) the client answered
  int answering = 0, peakAnswering = 0;
  int held = 0, batch = 0;  // answers held in the current batch, its number
  std::map<std::string, Handler> handlers;

  Received record(const httplib::Request& req) {
    Received r;
    r.httpMethod = req.method;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    if (auto parsed = json::parse(req.body)) r.message = std::move(*parsed);
    std::lock_guard lock(mu);
    log.push_back(r);
    return r;
  }

  Handler handlerFor(const std::string& method) {
    std::lock_guard lock(mu);
    const auto it = handlers.find(method);
    return it == handlers.end() ? Handler() : it->second;
  }

  Reply defaults(const Received& r) {
    const std::string method = r.method();
    if (method == "server/discover") {
      if (options.discoverVersions.empty()) return Reply::rpcError(-32601, "method not found");
      json::Value result = json::Value::object();
      result["supportedVersions"] = options.discoverVersions;
      result["capabilities"] = {{"tools", json::Value::object()}};
      result["serverInfo"] = {{"name", "test-server"}, {"version", "0"}};
      return Reply::ok(std::move(result));
    }
    if (method == "initialize") {
      json::Value result = json::Value::object();
      result["protocolVersion"] = options.initializeVersion;
      result["capabilities"] = {{"tools", json::Value::object()}};
      result["serverInfo"] = {{"name", "test-server"}, {"version", "0"}};
      return Reply::ok(std::move(result));
    }
    if (method.starts_with("notifications/")) return Reply::http(202);
    if (method == "tools/list") return Reply::ok({{"tools", json::Value::array()}});
    if (method == "tools/call") {
      const json::Value params = r.params();
      json::Value echo = json::Value::object();
      echo["arguments"] = params.is_object() && params.contains("arguments") ? params["arguments"]
                                                                              : json::Value();
      echo["name"] = params.is_object() && params.contains("name") ? params["name"] : json::Value();
      return Reply::ok({{"content", json::Value::array()}, {"structuredContent", echo}});
    }
    return Reply::rpcError(-32601, "method not found");
  }

  // Waits until the client has answered the request with this id.
  void awaitAnswer(const json::Value& id) {
    const std::string key = json::compact(id);
    std::unique_lock lock(mu);
    answered.wait(lock, [&] { return stopping || answers.count(key) > 0; });
  }

  void write(const Reply& reply, const json::Value& id, httplib::Response& res) {
    if (reply.before) reply.before();
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    const std::string session = reply.sessionId.empty() ? options.sessionId : reply.sessionId;
    if (!session.empty()) res.set_header("Mcp-Session-Id", session);
    if (reply.body && reply.chunked) {
      res.set_chunked_content_provider(
          reply.contentType.empty() ? "text/plain" : reply.contentType,
          [body = *reply.body](std::size_t, httplib::DataSink& sink) {
            for (std::size_t at = 0; at < body.size(); at += 4096)
              if (!sink.write(body.data() + at, std::min<std::size_t>(4096, body.size() - at)))
                return false;
            sink.done();
            return true;
          });
      return;
    }
    if (reply.body) {
      if (!reply.body->empty() || !reply.contentType.empty())
        res.set_content(*reply.body, reply.contentType.empty() ? "text/plain"
                                                               : reply.contentType.c_str());
      return;
    }
    if (!reply.result && !reply.error && !reply.stream && !reply.cut && reply.endless.empty())
      return;

    json::Value response = json::Value::object();
    response["jsonrpc"] = "2.0";
    response["id"] = id;
    if (reply.error) response["error"] = *reply.error;
    else response["result"] = reply.result.value_or(json::Value::object());
    if (!reply.stream && !reply.cut && reply.endless.empty()) {
      res.set_content(json::compact(response),
                      reply.contentType.empty() ? "application/json" : reply.contentType.c_str());
      return;
    }
    const std::string type = reply.contentType.empty() ? "text/event-stream" : reply.contentType;
    res.set_chunked_content_provider(
        type, [this, reply, response](std::size_t, httplib::DataSink& sink) {
          for (const auto& event : reply.events) {
            const std::string text =
                event.text.empty() ? eventText(json::compact(event.message), event.id) : event.text;
            if (!sink.write(text.data(), text.size())) return false;
            if (event.awaitAnswer) awaitAnswer(event.message.value("id", json::Value()));
          }
          if (reply.cut) return false;
          while (!reply.endless.empty()) {
            {
              std::lock_guard lock(mu);
              if (stopping) return false;
            }
            if (!sink.write(reply.endless.data(), reply.endless.size())) return false;
          }
          if (reply.respond) {
            const std::string text = eventText(json::compact(response), reply.responseId);
            if (!sink.write(text.data(), text.size())) return false;
          }
          sink.done();
          return true;
        });
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    const Received r = record(req);
    const std::string method = r.method();
    if (method.empty()) {
      // An answer of the client to one of the server's requests.
      {
        std::lock_guard lock(mu);
        peakAnswering = std::max(peakAnswering, ++answering);
        if (r.message.is_object() && r.message.contains("id"))
          answers.insert(json::compact(r.message["id"]));
      }
      answered.notify_all();
      {
        std::unique_lock lock(mu);
        if (options.holdAnswers > 1) {
          if (++held == options.holdAnswers) {
            // The last of the batch lets the others go.
            held = 0;
            ++batch;
            answered.notify_all();
          } else {
            const int mine = batch;
            answered.wait(lock, [&] { return stopping || batch != mine; });
          }
        }
        --answering;
      }
      answered.notify_all();
      res.status = 202;
      return;
    }
    const Handler handler = handlerFor(method);
    const Reply reply = handler ? handler(r) : defaults(r);
    const json::Value id = r.message.is_object() && r.message.contains("id") ? r.message["id"]
                                                                              : json::Value();
    write(reply, id, res);
  }

  void remove(const httplib::Request& req, httplib::Response& res) {
    const Received r = record(req);
    const Handler handler = handlerFor("DELETE");
    write(handler ? handler(r) : Reply::http(200), nullptr, res);
  }
};

McpServer::McpServer() : McpServer(Options{}) {}

McpServer::McpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // The run's HTTP client keeps its connections after a session, and may
  // outlive this server; an idle one is let go after a second, so that
  // where the server's side cannot be shut down from here (Windows) the
  // server still stops promptly.
  impl.server.set_keep_alive_timeout(1);
  impl.server.Post("/mcp", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.post(req, res);
  });
  impl.server.Delete("/mcp", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.remove(req, res);
  });
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() is only heard once the accept loop runs; wait for it briefly so
  // a server destroyed at once still shuts down.
  while (!impl.server.is_running()) std::this_thread::yield();
}

McpServer::~McpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->answered.notify_all();
  impl_->server.stop();
  sys::shutDownConnections(impl_->port);
  impl_->thread.join();
}

std::string McpServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void McpServer::on(const std::string& method, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[method] = std::move(handler);
}

std::vector<Received> McpServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<std::string> McpServer::methods() const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    if (r.httpMethod != "POST") out.push_back(r.httpMethod);
    else if (const auto m = r.method(); !m.empty()) out.push_back(m);
    else out.push_back("response");
  }
  return out;
}

int McpServer::peakAnswers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peakAnswering;
}

std::optional<Received> McpServer::last(const std::string& method) const {
  const auto all = received();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if ((it->httpMethod == "POST" ? it->method() : it->httpMethod) == method) return *it;
  return std::nullopt;
}

}  // namespace tw::testing
