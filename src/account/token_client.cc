#include "account/token_client.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tw::account {
namespace {

// The "%v" text of a failed reply's "error" member: a string bare, a number
// in its shortest form, null or absent as "<nil>", arrays and objects as
// compact JSON.
std::string errorText(const json::jsonValue& reply) {
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return json::formatNumber(it->get<double>());
  return json::compact(*it);
}

// The whole seconds of a token lifetime: the fraction dropped, and held
// within what a signed 64-bit count of nanoseconds can express (about 292
// years either way), so the expiry arithmetic cannot overflow.
std::int64_t lifetimeSeconds(double expiresIn) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  const double whole = std::trunc(expiresIn);
  if (std::isnan(whole)) return 0;
  if (whole > static_cast<double>(kMax)) return kMax;
  if (whole < -static_cast<double>(kMax)) return -kMax;
  return static_cast<std::int64_t>(whole);
}

}  // namespace

result<json::jsonValue> requestJSON(http::httpClient& client, const http::request& request) {
  // The body is kept up to the cap; reading stops there and only the kept
  // bytes are decoded, so a first value cut off by the cap reads as
  // "unexpected EOF".
  std::string body;
  const auto sink = [&body](std::string_view piece) {
    const std::size_t room = kMaxReplyBytes - body.size();
    if (piece.size() > room) {
      body.append(piece.substr(0, room));
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = client.roundTrip(request, sink);
  if (!response) return std::unexpected(response.error());

  // The body decides before the status does: a reply that is not a JSON
  // object fails with the reader's error whatever its status.
  auto first = json::parseFirst(body);
  if (!first) return std::unexpected(first.error());
  json::jsonValue reply = std::move(*first);
  if (reply.is_null()) reply = json::jsonValue::object();
  if (!reply.is_object())
    return fail(json::unmarshalError(json::typeName(reply), "an object"));

  if (response->Status >= 300)
    return fail("request failed (" + std::to_string(response->Status) +
                "): " + errorText(reply));
  return reply;
}

result<json::jsonValue> exchange(http::httpClient& client, std::string_view origin,
                             const url::formValues& form) {
  http::request request;
  request.Method = "POST";
  request.URL = std::string(origin) + "/oauth/token";
  request.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.Body = url::encodeForm(form);
  return requestJSON(client, request);
}

status updateTokens(const dependencies& deps, credentials& record, const json::jsonValue& reply,
                    recordLock& lock) {
  auto access = reply.find("access_token");
  if (access == reply.end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty())
    return fail("missing access token");

  record.Token = access->get<std::string>();
  auto refresh = reply.find("refresh_token");
  record.Refresh = refresh != reply.end() && refresh->is_string() ? refresh->get<std::string>()
                                                                  : std::string();
  deps.Secrets->add(record.Token);
  deps.Secrets->add(record.Refresh);

  auto expiresIn = reply.find("expires_in");
  const std::int64_t lifetime = expiresIn != reply.end() && expiresIn->is_number()
                                    ? lifetimeSeconds(expiresIn->get<double>())
                                    : 0;
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(deps.Now().time_since_epoch()).count();
  record.Expires = now + lifetime;
  return lock.save(record);
}

std::size_t updatedRecordBound(const credentials& record) {
  credentials skeleton;
  skeleton.Base = record.Base;
  skeleton.ClientID = record.ClientID;
  // The longest expiry the record can hold.
  skeleton.Expires = std::numeric_limits<std::int64_t>::min();
  return encodeCredentials(skeleton).size() + 6 * kMaxReplyBytes;
}

}  // namespace tw::account
