// The entry's dispatcher: serves the one request of a process.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"
#include "text/error.h"

namespace tw::cli {

// Performs the request named by the command-line words. On failure the
// error's message is exactly what the user is shown.
status run(const std::vector<std::string>& words, const context& ctx);

}  // namespace tw::cli
