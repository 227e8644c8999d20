// Browser sign-in.
#pragma once

#include <string_view>

#include "net/context.h"
#include "text/error.h"

namespace tw::account {

// Signs in through the browser and stores the new tokens for origin.
Status login(std::string_view origin, const Context& ctx);

}  // namespace tw::account
