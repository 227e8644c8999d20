#include "text/base64.h"

#include <array>
#include <cstdint>

namespace tw::base64 {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

// Maps each byte to its 6-bit value in the standard alphabet, or kInvalid.
constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::size_t i = 0; i < kStd.size(); ++i)
    map[static_cast<unsigned char>(kStd[i])] = static_cast<std::uint8_t>(i);
  return map;
}
constexpr auto kDecodeMap = makeDecodeMap();

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) out += alphabet[v >> 6 & 0x3F];
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

bool isNewline(char c) { return c == '\r' || c == '\n'; }

std::unexpected<error> illegalAt(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

// The padding of a group whose first "=" is src[si - 1], with n characters
// of data before it: "==" after two, "=" after three, line breaks allowed
// anywhere in it. Nothing but line breaks may follow.
status padding(std::string_view src, std::size_t& si, std::size_t n) {
  if (n < 2) return illegalAt(si - 1);
  if (n == 2) {
    // "==" is expected; the first "=" has been read.
    while (si < src.size() && isNewline(src[si])) ++si;
    if (si == src.size()) return illegalAt(src.size());
    if (src[si] != '=') return illegalAt(si - 1);
    ++si;
  }
  while (si < src.size() && isNewline(src[si])) ++si;
  if (si < src.size()) return illegalAt(si);
  return {};
}

// Reads the group of four characters at src[si] into group, skipping line
// breaks between and within groups, and returns how many of them carry
// data: 4, 2 or 3 for a group that ends in padding (and so ends the text),
// or 0 when only line breaks were left.
result<std::size_t> readGroup(std::string_view src, std::size_t& si,
                              std::array<std::uint32_t, 4>& group) {
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // The text ended inside a group: padding is required.
      if (j == 0) return 0;
      return illegalAt(si - j);
    }
    const char in = src[si++];
    const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      group[j] = v;
      continue;
    }
    if (isNewline(in)) {
      --j;
      continue;
    }
    if (in != '=') return illegalAt(si - 1);
    if (auto end = padding(src, si, j); !end) return std::unexpected(end.error());
    return j;
  }
  return 4;
}

// Appends the bytes of a group of which len characters carry data.
void appendGroup(std::string& out, const std::array<std::uint32_t, 4>& group, std::size_t len) {
  const std::uint32_t v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
  const char b0 = static_cast<char>(v >> 16 & 0xFF);
  const char b1 = static_cast<char>(v >> 8 & 0xFF);
  const char b2 = static_cast<char>(v & 0xFF);
  switch (len) {
    case 4:
      out += b0;
      out += b1;
      out += b2;
      break;
    // Bits of the last character past the data are ignored, as standard
    // decoders do: "QR==" is the one byte "A".
    case 3:
      out += b0;
      out += b1;
      break;
    default:  // 2
      out += b0;
      break;
  }
}

}  // namespace

std::string encodeStd(std::string_view data) { return encode(data, kStd, true); }

std::string encodeURLRaw(std::string_view data) { return encode(data, kUrl, false); }

result<std::string> decodeStrict(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  // Each pass decodes one group of four characters (fewer only when the
  // group ends in padding, the last).
  while (si < src.size()) {
    std::array<std::uint32_t, 4> group{};
    const auto len = readGroup(src, si, group);
    if (!len) return std::unexpected(len.error());
    if (*len == 0) break;  // only line breaks were left
    appendGroup(out, group, *len);
    if (*len < 4) break;
  }
  return out;
}

}  // namespace tw::base64
