// Unguessable one-time values for the browser sign-in (the PKCE code
// verifier and the state).
#pragma once

#include <string>

namespace tw::account {

// 32 bytes from the system's secure random source in unpadded base64url:
// 43 characters of letters, digits, "-" and "_". The process stops at once
// when the random source fails.
std::string randomToken();

}  // namespace tw::account
