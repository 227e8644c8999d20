// The last step of a tool command: setup files for "download" and the
// printing of the result.
#pragma once

#include <string>

#include "json/json.h"
#include "os/stream.h"
#include "session/tool_output.h"
#include "text/error.h"

namespace tw::cli {

// Turns the service's answer to a download into a new file at outputFile
// (never replacing anything) and returns the summary to print.
result<json::jsonValue> saveSetupFile(const std::string& platform,
                                  const std::string& outputFile,
                                  const session::toolOutput& output);

// Writes value as indented JSON and one line feed.
status print(os::stream& out, const json::jsonValue& value);

}  // namespace tw::cli
