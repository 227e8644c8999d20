#include "account/token.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "account/credentials.h"
#include "account/origin.h"
#include "account/token_client.h"
#include "signals/interrupt_hold.h"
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
std::int64_t nowSeconds(const dependencies& deps) {
  return std::chrono::floor<std::chrono::seconds>(deps.Now().time_since_epoch()).count();
}

constexpr std::string_view kNoRecord = "run tarnwick login or set TARNWICK_TOKEN";

// Written when an interrupt comes during a renewal.
constexpr const char* kRenewalNote =
    "interrupted: finishing the token renewal first, so the sign-in is not lost\n";

// The stored record, when there is one for this origin.
result<credentials> usableRecord(std::string_view origin, const dependencies& deps) {
  auto stored = readCredentials(*deps.Env);
  if (!stored) return fail(std::string(kNoRecord));
  // Tokens go only to the server that issued them.
  if (stored->Base != origin)
    return fail("stored credentials belong to another server; sign in again");
  deps.Secrets->add(stored->Token);
  deps.Secrets->add(stored->Refresh);
  return stored;
}

}  // namespace

result<std::string> accessToken(std::string_view origin, const dependencies& deps) {
  // A token from the environment is used exactly as given; the stored
  // record is not even located.
  std::string fromEnv = deps.Env->value("TARNWICK_TOKEN");
  deps.Secrets->add(fromEnv);
  if (!fromEnv.empty()) return fromEnv;

  auto stored = usableRecord(origin, deps);
  if (!stored) return std::unexpected(stored.error());
  if (!renewalDue(nowSeconds(deps), stored->Expires)) return stored->Token;
  return renewStored(origin, deps);
}

result<std::string> renewStored(std::string_view origin, const dependencies& deps) {
  // Runs that find the token due at the same time take turns; the first
  // renews, the others find its renewed record.
  auto lock = lockRecord(*deps.Env, deps.Limits.Lock, folderMissing::Fail);
  if (!lock) {
    if (lock.error().is(errorKind::NotFound)) return fail(std::string(kNoRecord));
    return std::unexpected(lock.error());
  }
  auto stored = usableRecord(origin, deps);
  if (!stored) return std::unexpected(stored.error());
  credentials record = std::move(*stored);
  if (!renewalDue(nowSeconds(deps), record.Expires)) return record.Token;

  // The room for the renewed record is taken before the refresh token goes
  // out, for the longest tokens a reply can bring: a full disk fails here,
  // while the grant is still usable.
  if (auto ready = lock->prepareSave(updatedRecordBound(record)); !ready)
    return std::unexpected(ready.error());

  const url::formValues form = {
      {"grant_type", {"refresh_token"}},
      {"client_id", {record.ClientID}},
      {"refresh_token", {record.Refresh}},
      {"resource", {toolEndpoint(origin)}},
  };
  // Once the refresh token has gone out the service may have spent it: an
  // interrupt from here on waits until the renewed record is saved (the
  // exchange's own limit bounds the wait), so that stopping a run never
  // loses the grant. It takes effect as soon as the hold ends; the user is
  // told why it waits.
  const signals::interruptHold held(kRenewalNote);
  auto reply = exchange(*deps.Client, origin, form);
  if (!reply) return fail(error::wrap("sign in again: ", reply.error()));

  if (auto saved = updateTokens(deps, record, *reply, *lock); !saved)
    return std::unexpected(saved.error());
  return record.Token;
}

}  // namespace tw::account
