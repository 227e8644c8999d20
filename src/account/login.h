// Browser sign-in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "account/dependencies.h"
#include "os/stream.h"
#include "text/error.h"

namespace tw::account {

// Opens a URL in the user's browser; failures are silent.
using browserOpener = std::function<void(const std::string& url)>;

// Signs in through the browser and stores the new tokens for origin: the
// address to open is written to err and handed to openBrowser (when set),
// and the confirmation is written to err. The sign-in waits up to
// deps.Limits.SignIn for the browser to come back, the record's lock up to
// deps.Limits.Lock.
status login(std::string_view origin, const dependencies& deps, os::stream& err,
             const browserOpener& openBrowser);

}  // namespace tw::account
