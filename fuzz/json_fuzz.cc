// The JSON reader, whole-text and first-value modes, checked against
// nlohmann-json's parser and against its own writers.
//
// Where the two readers may rightly disagree (the documented differences of
// ours, see json/json.h):
// - invalid UTF-8 and lone surrogate escapes inside strings read as U+FFFD
//   here; nlohmann-json refuses the text;
// - nesting deeper than kMaxDepth is refused here;
// - a number too large for a double is refused here (nlohmann-json reads
//   an infinity);
// - a leading byte order mark is refused here; nlohmann-json skips it;
// - a repeated key keeps its last value in both, but here it also moves to
//   its last place, so objects are compared as sets of members;
// - numbers are doubles here unless exactIntegers asks for int64.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "json/json.h"
#include "text/utf8.h"

namespace {

using ours = tw::json::jsonValue;
using theirs = nlohmann::json;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "json fuzz: %s\ninput (%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(std::min<std::size_t>(text.size(), 2000)), text.data());
  std::abort();
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto r = tw::utf8::decode(s, i);
    if (!r.Valid) return false;
    i += r.Size;
  }
  return true;
}

// Whether text holds a \u escape of a surrogate (paired or not).
bool surrogateEscape(std::string_view s) {
  for (std::size_t i = 0; (i = s.find("\\u", i)) != std::string_view::npos; i += 2) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos)
      return true;
  }
  return false;
}

bool same(const ours& a, const theirs& b, bool exact) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    if (exact && b.is_number_integer() &&
        (!b.is_number_unsigned() ||
         b.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      return a.is_number_integer() && a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (exact && a.is_number_integer()) return false;
    double theirs = b.is_number_unsigned()  ? static_cast<double>(b.get<std::uint64_t>())
                    : b.is_number_integer() ? static_cast<double>(b.get<std::int64_t>())
                                            : b.get<double>();
    return a.get<double>() == theirs;
  }
  if (a.type_name() != std::string_view(b.type_name())) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same(value, *it, exact)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i], exact)) return false;
    return true;
  }
  if (a.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean()) return a.get<bool>() == b.get<bool>();
  return a.is_null() && b.is_null();
}

bool hasInfinity(const theirs& v) {
  if (v.is_number_float()) return std::isinf(v.get<double>());
  if (v.is_structured())
    for (const auto& e : v)
      if (hasInfinity(e)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = tw::json::parse(text);
  const auto first = tw::json::parseFirst(text);

  // A whole text is also its own first value.
  if (whole) {
    if (!first) fault("parse accepts what parseFirst refuses", text);
    if (tw::json::compact(*whole) != tw::json::compact(*first))
      fault("parse and parseFirst read different values", text);
  }
  // What is written reads back as the same value, in both forms.
  for (const auto* v : {whole ? &*whole : nullptr, first ? &*first : nullptr}) {
    if (!v) continue;
    const std::string out = tw::json::compact(*v);
    const auto again = tw::json::parse(out);
    if (!again) fault("compact form does not read back", text);
    if (tw::json::compact(*again) != out) fault("compact form reads back differently", text);
    const auto indented = tw::json::parse(tw::json::indented(*v));
    if (!indented || tw::json::compact(*indented) != out)
      fault("indented form reads back differently", text);
  }

  // The second opinion. nlohmann-json stops reading at a NUL byte, which
  // no JSON text holds outside a string, nor inside one unescaped.
  if (text.find('\0') != std::string_view::npos) {
    if (whole) fault("accepted a text holding a NUL byte", text);
    return 0;
  }
  if (text.starts_with("\xEF\xBB\xBF")) return 0;
  const theirs theirs = theirs::parse(text.begin(), text.end(), nullptr, false);
  const bool theirsOk = !theirs.is_discarded();
  if (whole && !theirsOk) {
    if (!validUTF8(text) || surrogateEscape(text)) return 0;
    fault("accepted a text nlohmann-json refuses", text);
  }
  if (!whole && theirsOk) {
    const std::string& why = whole.error().message();
    if (why.starts_with("json: exceeded maximum nesting depth")) return 0;
    if (why.starts_with("json: cannot unmarshal number") && hasInfinity(theirs)) return 0;
    fault(("refused a text nlohmann-json accepts: " + why).c_str(), text);
  }
  if (whole && theirsOk) {
    if (!same(*whole, theirs, false)) fault("value differs from nlohmann-json's", text);
    const auto exact = tw::json::parse(text, {.ExactIntegers = true});
    if (!exact) fault("exactIntegers refuses what parse accepts", text);
    if (!same(*exact, theirs, true))
      fault("exactIntegers value differs from nlohmann-json's", text);
  }
  return 0;
}
