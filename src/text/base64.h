// Base64 as RFC 4648 defines it: the standard alphabet with padding, and the
// URL-safe alphabet without it.
#pragma once

#include <string>
#include <string_view>

#include "text/error.h"

namespace tw::base64 {

// Encodes data in the standard alphabet ("+", "/"), padded with "=".
std::string encodeStd(std::string_view data);

// Encodes data in the URL-safe alphabet ("-", "_") without padding.
std::string encodeURLRaw(std::string_view data);

// Decodes standard-alphabet text. Padding is required, carriage returns and
// line feeds are skipped wherever they stand, and any other character
// outside the alphabet fails with "illegal base64 data at input byte N" (N
// counted in the original text). Bits of the last group that carry no data
// are ignored, whatever their value.
result<std::string> decodeStrict(std::string_view text);

}  // namespace tw::base64
