#include "account/logout.h"

#include <string>

#include "account/credentials.h"
#include "account/token_client.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/url.h"

namespace tw::account {

Status logout(std::string_view origin, const Context& ctx) {
  // A record that cannot be read has nothing to revoke; the file (if any)
  // is deleted all the same.
  if (auto record = readCredentials(*ctx.env)) {
    if (record->Base != origin)
      return fail(
          "stored credentials belong to another server; set TARNWICK_URL to that server to log "
          "out");

    http::Request request;
    request.method = "POST";
    request.url = std::string(origin) + "/oauth/revoke";
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.body = url::encodeForm({{"client_id", {record->ClientID}}, {"token", {record->Token}}});

    // The file stays unless the service confirms the revocation.
    if (auto revoked = requestJSON(ctx.httpClient(), request); !revoked)
      return std::unexpected(revoked.error());
  }

  auto path = configPath(*ctx.env);
  if (!path) return std::unexpected(path.error());
  return files::removeFile(*path);
}

}  // namespace tw::account
