#include "account/token.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "account/credentials.h"
#include "account/token_client.h"
#include "platform/http.h"
#include "platform/url.h"

namespace tw::account {
namespace {

// How long before its expiry a stored access token is renewed.
constexpr std::int64_t kRenewalMargin = 60;

// Whether a token expiring at expires (Unix seconds) is due for renewal at
// now: it has expired or expires within the margin. An expiry so far in the
// past that subtracting the margin would overflow is simply due.
bool renewalDue(std::int64_t now, std::int64_t expires) {
  if (expires < std::numeric_limits<std::int64_t>::min() + kRenewalMargin) return true;
  return now >= expires - kRenewalMargin;
}

}  // namespace

Result<std::string> accessToken(std::string_view origin, const Context& ctx) {
  // A token from the environment is used exactly as given; the stored
  // record is not even located.
  std::string fromEnv = ctx.env->value("TARNWICK_TOKEN");
  ctx.secrets().add(fromEnv);
  if (!fromEnv.empty()) return fromEnv;

  auto stored = readCredentials(*ctx.env);
  if (!stored) return fail("run tarnwick login or set TARNWICK_TOKEN");
  credentials record = std::move(*stored);
  ctx.secrets().add(record.Token);
  ctx.secrets().add(record.Refresh);

  // Tokens go only to the server that issued them.
  if (record.Base != origin)
    return fail("stored credentials belong to another server; sign in again");

  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
  if (!renewalDue(now, record.Expires)) return record.Token;

  const std::string originText(origin);
  const url::Form form = {
      {"grant_type", {"refresh_token"}},
      {"client_id", {record.ClientID}},
      {"refresh_token", {record.Refresh}},
      {"resource", {originText + "/mcp"}},
  };
  auto reply = exchange(ctx.httpClient(), origin, form);
  if (!reply) return fail(Error::wrap("sign in again: ", reply.error()));

  if (auto saved = updateTokens(ctx, record, *reply); !saved)
    return std::unexpected(saved.error());
  return record.Token;
}

}  // namespace tw::account
