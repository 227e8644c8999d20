#include "session/client_answers.h"

#include <string>

namespace tw::session {
namespace {

std::string_view methodOf(const json::Value& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("method");
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

json::Value answerFor(std::string_view method) {
  json::Value answer = json::Value::object();
  if (method == "ping") {
    answer["result"] = json::Value::object();
  } else if (method == "roots/list") {
    answer["result"] = {{"roots", json::Value::array()}};
  } else {
    json::Value error = json::Value::object();
    error["code"] = kMethodNotFound;
    error["message"] = "method not found";
    answer["error"] = std::move(error);
  }
  return answer;
}

json::Value responseTo(const json::Value& request) {
  if (!request.is_object()) return nullptr;
  const auto id = request.find("id");
  if (id == request.end() || id->is_null()) return nullptr;
  json::Value response = json::Value::object();
  response["jsonrpc"] = "2.0";
  response["id"] = *id;
  const json::Value answer = answerFor(methodOf(request));
  for (const auto& [key, value] : answer.items()) response[key] = value;
  return response;
}

json::Value inputResponseTo(const json::Value& inputRequest) {
  json::Value answer = answerFor(methodOf(inputRequest));
  if (const auto result = answer.find("result"); result != answer.end()) return *result;
  return answer;
}

}  // namespace tw::session
