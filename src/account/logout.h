// Sign-out.
#pragma once

#include <string_view>

#include "account/dependencies.h"
#include "text/error.h"

namespace tw::account {

// Revokes the stored access token and deletes the credentials file, and
// always any temporary file a killed save left beside it, all under the
// record's lock (waited for up to deps.Limits.Lock).
status logout(std::string_view origin, const dependencies& deps);

}  // namespace tw::account
