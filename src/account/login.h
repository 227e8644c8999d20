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
using BrowserOpener = std::function<void(const std::string& url)>;

// Signs in through the browser and stores the new tokens for origin: the
// address to open is written to err and handed to openBrowser (when set),
// and the confirmation is written to err. The sign-in waits up to
// deps.limits.signIn for the browser to come back, the record's lock up to
// deps.limits.lock.
Status login(std::string_view origin, const Dependencies& deps, Stream& err,
             const BrowserOpener& openBrowser);

}  // namespace tw::account
