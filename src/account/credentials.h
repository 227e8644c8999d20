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
// "credentials.json".
Result<std::string> configPath(const Environment& env);

// Writes the whole record, creating the folder (0700) when needed; the file
// (0600) is replaced in one step, so a failed save leaves the old one.
Status save(const Environment& env, const credentials& record);

// Reads the record back.
Result<credentials> readCredentials(const Environment& env);

// The file form: compact JSON, the five members in order, no line feed.
std::string encodeCredentials(const credentials& record);

// Reads the file form leniently: member names in any case, the last of
// repeated members, null or missing members as empty.
Result<credentials> decodeCredentials(std::string_view text);

}  // namespace tw::account
