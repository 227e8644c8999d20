/*
 * Builds the client's replies to requests from the service. answerFor chooses a fixed result or
 * error by the method name alone; responseTo puts that into a JSON-RPC envelope with the request's
 * id, and inputResponseTo takes the bare result out of it.
 */
#include "session/client_answers.h"

#include <string>

namespace tw::session {
namespace {

// Gives an empty view when there is no usable method, which answerFor then declines like an
// unknown one. The view points into message and must not outlive it.
std::string_view methodOf(const json::jsonValue& message) {
  if (!message.is_object()) return {};
  const auto it = message.find("method");
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

json::jsonValue answerFor(std::string_view method) {
  json::jsonValue answer = json::jsonValue::object();
  if (method == "ping") {
    answer["result"] = json::jsonValue::object();
  } else if (method == "roots/list") {
    answer["result"] = {{"roots", json::jsonValue::array()}};
  } else {
    json::jsonValue error = json::jsonValue::object();
    error["code"] = kMethodNotFound;
    error["message"] = "method not found";
    answer["error"] = std::move(error);
  }
  return answer;
}

json::jsonValue responseTo(const json::jsonValue& request) {
  if (!request.is_object()) return nullptr;
  const auto id = request.find("id");
  // protocolClient::answer moves the real id out and leaves 0 in its place, so 0 must count as an
  // id here.
  if (id == request.end() || id->is_null()) return nullptr;
  json::jsonValue response = json::jsonValue::object();
  response["jsonrpc"] = "2.0";
  response["id"] = *id;
  const json::jsonValue answer = answerFor(methodOf(request));
  for (const auto& [key, value] : answer.items()) response[key] = value;
  return response;
}

json::jsonValue inputResponseTo(const json::jsonValue& inputRequest) {
  json::jsonValue answer = answerFor(methodOf(inputRequest));
  if (const auto result = answer.find("result"); result != answer.end()) return *result;
  return answer;
}

}  // namespace tw::session
