#include "account/logout.h"

#include <string>

#include "account/credentials.h"
#include "account/token_client.h"
#include "net/http.h"
#include "net/url.h"
#include "os/files.h"

namespace tw::account {

status logout(std::string_view origin, const dependencies& deps) {
  auto path = configPath(*deps.Env);
  if (!path) return std::unexpected(path.error());
  // The lock keeps a renewal or sign-in in another run from saving a live
  // record after this one is deleted: such a save happens before the read
  // below or waits until the deletion is done. Without a folder there is
  // neither a record nor a leftover.
  auto lock = lockRecord(*deps.Env, deps.Limits.Lock, folderMissing::Fail);
  if (!lock) {
    if (lock.error().is(errorKind::NotFound)) return {};
    return std::unexpected(lock.error());
  }
  // Temporary files of a killed save hold tokens as well: they go whatever
  // happens to the record below, and a failure to delete one is reported
  // once the record is dealt with.
  const status leftovers = removeLeftoverSaves(*deps.Env);

  // A record that cannot be read has nothing to revoke; the file (if any)
  // is deleted all the same.
  if (auto record = readCredentials(*deps.Env)) {
    deps.Secrets->add(record->Token);
    deps.Secrets->add(record->Refresh);
    if (record->Base != origin)
      return fail(
          "stored credentials belong to another server; set TARNWICK_URL to that server to log "
          "out");

    http::request request;
    request.Method = "POST";
    request.URL = std::string(origin) + "/oauth/revoke";
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.Body = url::encodeForm({{"client_id", {record->ClientID}}, {"token", {record->Token}}});

    // The file stays unless the service confirms the revocation.
    if (auto revoked = requestJSON(*deps.Client, request); !revoked)
      return std::unexpected(revoked.error());
  }

  if (auto removed = files::removeFile(*path); !removed) return removed;
  return leftovers;
}

}  // namespace tw::account
