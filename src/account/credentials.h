// The credentials store: one small JSON file per user holding the result of
// the last browser sign-in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/error.h"

namespace tw::account {

// The stored sign-in state. Members are written in this order.
struct credentials {
  std::string Base;      // "base": the origin the tokens were issued for
  std::string ClientID;  // "client_id"
  std::string Token;     // "token": the access token
  std::string Refresh;   // "refresh_token"
  std::int64_t Expires = 0;  // "expires_at": Unix seconds
};

// The file's path: the per-user configuration folder, "tarnwick",
// "credentials.json". Fails only when that folder cannot be determined.
Result<std::string> configPath(const Environment& env);

// Writes the whole record, creating the folder (0700) when needed; the file
// (0600) is replaced in one step, so a failed save leaves the old one and no
// temporary file. Temporary files that a killed save left behind (over a
// minute old, so that a save running in another process keeps its own) are
// deleted first. Errors of the folder and the file system come back
// unchanged.
Status save(const Environment& env, const credentials& record);

// Deletes every temporary file that a killed save left beside the record:
// they hold tokens too.
Status removeLeftoverSaves(const Environment& env);

// Reads the record back: a regular file of at most 1 MiB, opened without
// waiting (a FIFO, device, folder or larger file fails at once). The
// folder's, the file system's and the decoder's errors come back unchanged
// (a missing file is ErrorKind::NotFound).
Result<credentials> readCredentials(const Environment& env);

// The file form: compact JSON, the five members in order, no line feed;
// "<", ">", "&", U+2028 and U+2029 escaped as \u sequences.
std::string encodeCredentials(const credentials& record);

// Reads the file form leniently: one JSON value, white space around it;
// member names matched without regard to ASCII case, the last of repeated
// members winning, null or missing members as empty; null as an empty
// record. A member of the wrong type, an expiry that is not a whole int64,
// or a value that is not an object fails.
Result<credentials> decodeCredentials(std::string_view text);

}  // namespace tw::account
