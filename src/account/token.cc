#include "account/token.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "account/credentials.h"
#include "account/token_client.h"
#include "interrupt/interrupt_hold.h"
#include "net/http.h"
#include "net/url.h"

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

// The current time in whole Unix seconds, the fraction dropped.
std::int64_t nowSeconds(const Dependencies& deps) {
  return std::chrono::floor<std::chrono::seconds>(deps.now().time_since_epoch()).count();
}

constexpr std::string_view kNoRecord = "run tarnwick login or set TARNWICK_TOKEN";

// The stored record, when there is one for this origin.
Result<credentials> usableRecord(std::string_view origin, const Dependencies& deps) {
  auto stored = readCredentials(*deps.env);
  if (!stored) return fail(std::string(kNoRecord));
  // Tokens go only to the server that issued them.
  if (stored->Base != origin)
    return fail("stored credentials belong to another server; sign in again");
  deps.secrets->add(stored->Token);
  deps.secrets->add(stored->Refresh);
  return stored;
}

}  // namespace

Result<std::string> accessToken(std::string_view origin, const Dependencies& deps) {
  // A token from the environment is used exactly as given; the stored
  // record is not even located.
  std::string fromEnv = deps.env->value("TARNWICK_TOKEN");
  deps.secrets->add(fromEnv);
  if (!fromEnv.empty()) return fromEnv;

  auto stored = usableRecord(origin, deps);
  if (!stored) return std::unexpected(stored.error());
  if (!renewalDue(nowSeconds(deps), stored->Expires)) return stored->Token;
  return renewStored(origin, deps);
}

Result<std::string> renewStored(std::string_view origin, const Dependencies& deps) {
  // Runs that find the token due at the same time take turns; the first
  // renews, the others find its renewed record.
  auto lock = lockRecord(*deps.env, deps.limits.lock, FolderMissing::Fail);
  if (!lock) {
    if (lock.error().is(ErrorKind::NotFound)) return fail(std::string(kNoRecord));
    return std::unexpected(lock.error());
  }
  auto stored = usableRecord(origin, deps);
  if (!stored) return std::unexpected(stored.error());
  credentials record = std::move(*stored);
  if (!renewalDue(nowSeconds(deps), record.Expires)) return record.Token;

  // Renewed tokens are about the size of the ones they replace.
  if (auto ready = lock->prepareSave(encodeCredentials(record).size()); !ready)
    return std::unexpected(ready.error());

  const std::string originText(origin);
  const url::Form form = {
      {"grant_type", {"refresh_token"}},
      {"client_id", {record.ClientID}},
      {"refresh_token", {record.Refresh}},
      {"resource", {originText + "/mcp"}},
  };
  // Once the refresh token has gone out the service may have spent it: an
  // interrupt from here on waits until the renewed record is saved (the
  // exchange's own limit bounds the wait), so that stopping a run never
  // loses the grant. It takes effect as soon as the hold ends.
  const InterruptHold held;
  auto reply = exchange(*deps.client, origin, form);
  if (!reply) return fail(Error::wrap("sign in again: ", reply.error()));

  if (auto saved = updateTokens(deps, record, *reply, *lock); !saved)
    return std::unexpected(saved.error());
  return record.Token;
}

}  // namespace tw::account
