// The secret values a run has come to know (the bearer token, the refresh
// token, the authorization code, the PKCE verifier, the state, a client
// secret), so that the trace and the error line can replace each of them
// wherever a service or a library echoes it back.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tw::text {

// What replaces a secret.
inline constexpr std::string_view kRedacted = "[redacted]";

// Safe to use from several threads at once.
class knownSecrets {
 public:
  // Values shorter than this are not kept: so short a value cannot be told
  // apart from ordinary words, and every message would lose them.
  static constexpr std::size_t kMinLength = 8;

  // Adds a value to replace from now on.
  void add(std::string_view value);

  // text with every known value replaced by kRedacted, in whatever form it
  // appears: raw, percent-encoded (either case of hex, "+" for a space),
  // JSON-escaped (\uXXXX with surrogate pairs, \/ and the short escapes)
  // or escaped as the terminal rules write it (\xhh), each character in
  // any of these forms.
  std::string redact(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> values_;  // longest first
};

}  // namespace tw::text
