// Base64 as the setup files of "download" arrive (an Apple configuration
// file in "content_base64"): the strict decoder agrees with a reference
// decoder written from the rules, and with OpenSSL's EVP_DecodeBlock where
// that one is strict enough to compare; encoding round-trips; and the file
// that saveSetupFile writes holds exactly the decoded bytes, or nothing is
// written when the text does not decode.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "text/base64.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "base64 fuzz: %s\n", what);
  std::abort();
}

// The text without its line breaks, which the decoder skips anywhere.
std::string withoutBreaks(std::string_view text) {
  std::string s;
  for (const char c : text)
    if (c != '\r' && c != '\n') s += c;
  return s;
}

// A decoder written from the rules alone: groups of four alphabet
// characters, the last of which may end in "==" after two or in "=" after
// three; bits past the data are ignored. nullopt when the text is not that.
std::optional<std::string> referenceDecode(const std::string& s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t g = 0; g < s.size(); g += 4) {
    const bool last = g + 4 == s.size();
    std::size_t chars = 4;
    if (last && s[g + 3] == '=') chars = s[g + 2] == '=' ? 2 : 3;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint32_t v = 0;
      if (k < chars) {
        const auto at = kAlphabet.find(s[g + k]);
        if (at == std::string_view::npos) return std::nullopt;
        v = static_cast<std::uint32_t>(at);
      } else if (s[g + k] != '=') {
        return std::nullopt;
      }
      bits = bits << 6 | v;
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (chars >= 3) out += static_cast<char>(bits >> 8 & 0xFF);
    if (chars == 4) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// A folder of its own for the files saveSetupFile writes, removed at exit.
const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string templ =
        (std::filesystem::temp_directory_path() / "tarnwick-base64-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) fault("cannot create a scratch folder");
    std::atexit([] { std::filesystem::remove_all(scratchFolder()); });
    return std::filesystem::path(templ);
  }();
  return folder;
}

void checkSavedFile(const std::string& text, const std::optional<std::string>& expected) {
  const std::filesystem::path file = scratchFolder() / "profile.mobileconfig";
  tw::session::toolOutput output;
  output.Structured = true;
  output.Value = tw::json::jsonValue::object();
  output.Value["content_base64"] = text;
  auto summary = tw::cli::saveSetupFile("mac", file.string(), output);
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  if (!expected) {
    if (summary) fault("saveSetupFile accepted text that does not decode");
    if (summary.error().message() != "invalid Apple configuration file")
      fault("saveSetupFile failed with another message");
    if (exists) fault("a file was written for text that does not decode");
    return;
  }
  if (!summary) fault("saveSetupFile refused text that decodes");
  if (!exists) fault("saveSetupFile wrote no file");
  std::ifstream in(file, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  std::filesystem::remove(file, ec);
  if (written != *expected) fault("the saved file differs from the decoded text");
  const auto bytes = summary->find("bytes");
  if (bytes == summary->end() || !bytes->is_number_integer() ||
      bytes->get<std::int64_t>() != static_cast<std::int64_t>(expected->size()))
    fault("the summary's byte count differs from the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool save = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();

  // The text as a decoder reads it.
  auto decoded = tw::base64::decodeStrict(text);
  const std::string stripped = withoutBreaks(text);
  const auto reference = referenceDecode(stripped);
  if (decoded.has_value() != reference.has_value())
    fault(decoded ? "accepted what the rules refuse" : "refused what the rules accept");
  if (decoded && *decoded != *reference) fault("decoded differently from the reference");
  if (!decoded) {
    const std::string& m = decoded.error().message();
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    if (!m.starts_with(kPrefix)) fault("an error with another wording");
    const std::string n = m.substr(kPrefix.size());
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 19 ||
        std::stoull(n) > text.size())
      fault("an error offset past the text");
  }

  // OpenSSL reads "=" anywhere as zero bits, so it is compared only where
  // it decides as well: on text the rules accept it must give the same
  // bytes (its count includes the padding), and what it refuses the strict
  // decoder refuses too.
  std::vector<unsigned char> buffer(stripped.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(stripped.data()),
                                static_cast<int>(stripped.size()));
  if (decoded) {
    std::size_t pad = 0;
    for (std::size_t i = stripped.size(); i > 0 && stripped[i - 1] == '=' && pad < 2; --i) ++pad;
    if (n < 0 || static_cast<std::size_t>(n) != stripped.size() / 4 * 3)
      fault("OpenSSL refuses or miscounts what the decoder accepts");
    if (std::string_view(reinterpret_cast<const char*>(buffer.data()), n - pad) != *decoded)
      fault("OpenSSL decodes to other bytes");
  }

  // Encoding: the standard form decodes back, and the URL-safe form is the
  // same text in the other alphabet without padding.
  const std::string encoded = tw::base64::encodeStd(text);
  auto back = tw::base64::decodeStrict(encoded);
  if (!back || *back != text) fault("an encoded text does not decode back");
  std::string url = encoded;
  while (!url.empty() && url.back() == '=') url.pop_back();
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (tw::base64::encodeURLRaw(text) != url) fault("the URL-safe form differs");

  if (save) checkSavedFile(text, reference);
  return 0;
}
