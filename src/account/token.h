// Chooses the bearer token of a tool command.
#pragma once

#include <string>
#include <string_view>

#include "account/dependencies.h"
#include "text/error.h"

namespace tw::account {

// TARNWICK_TOKEN when it is not empty, exactly as given; else the stored
// access token of this origin, renewed at the token endpoint and saved first
// when it expires within 60 seconds. Fails with "run tarnwick login or set
// TARNWICK_TOKEN" when no record can be read, "stored credentials belong to
// another server; sign in again" for another origin's record, and
// "sign in again: " and the cause when the renewal request fails.
// The first reading of the record is made without the lock, so runs whose
// token is not due never wait; one that is due goes on with renewStored.
result<std::string> accessToken(std::string_view origin, const dependencies& deps);

// The renewal of accessToken, for a stored token found due: under the
// record's lock (waited for up to deps.Limits.Lock) the record is read
// again, as another run may have renewed it, replaced it by a new sign-in
// or deleted it meanwhile, and judged as accessToken judges it; only a
// token still due is renewed. The save is made ready before the refresh
// token is spent, so a folder that cannot take it fails first.
result<std::string> renewStored(std::string_view origin, const dependencies& deps);

}  // namespace tw::account
