#include "net/message.h"

#include <algorithm>

#include "net/http_trace.h"
#include "text/ascii.h"
#include "text/quote.h"

namespace tw::http {

void request::setHeader(std::string_view name, std::string value) {
  std::erase_if(Headers, [&](const headerField& h) { return ascii::equalFold(h.Name, name); });
  Headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> response::header(std::string_view name) const {
  for (const auto& h : Headers)
    if (ascii::equalFold(h.Name, name)) return h.Value;
  return std::nullopt;
}

std::string response::mediaType() const {
  std::string value = header("Content-Type").value_or("");
  std::string_view v(value);
  v = ascii::trim(v.substr(0, v.find(';')), ascii::kSpaces);
  return ascii::lower(v);
}

std::string methodTitle(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += ascii::lower(method.substr(1));
  return out;
}

error exchangeError(std::string_view method, std::string_view url, std::string_view reason,
                    errorKind kind) {
  return error(methodTitle(method) + " " + text::quote(trace::maskPassword(url, "***")) + ": " +
                   std::string(reason),
               kind);
}


std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace tw::http
