#include "text/secrets.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "text/ascii.h"
#include "text/utf8.h"

namespace tw::text {
namespace {

using ascii::hexValue;

int hexByte(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) return -1;
  const int hi = hexValue(text[at]), lo = hexValue(text[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The four hex digits of a \u escape at text[at], or -1.
long hexUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  const int hi = hexByte(text, at + 2), lo = hexByte(text, at + 4);
  return hi < 0 || lo < 0 ? -1 : hi * 256L + lo;
}

// One character of text at position at, decoded from whichever form it is
// written in.
struct unit {
  std::string Bytes;  // what it stands for
  std::size_t Size = 0;  // how much of text it takes
};

unit decodeUnit(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '%') {
    if (const int b = hexByte(text, at + 1); b >= 0) return {std::string(1, static_cast<char>(b)), 3};
  } else if (c == '+') {
    return {" ", 1};
  } else if (c == '\\' && at + 1 < text.size()) {
    switch (text[at + 1]) {
      case '"': case '\\': case '/': return {std::string(1, text[at + 1]), 2};
      case 'b': return {"\b", 2};
      case 'f': return {"\f", 2};
      case 'n': return {"\n", 2};
      case 'r': return {"\r", 2};
      case 't': return {"\t", 2};
      case 'x':
        if (const int b = hexByte(text, at + 2); b >= 0) return {std::string(1, static_cast<char>(b)), 4};
        break;
      case 'u': {
        long unit = hexUnit(text, at);
        if (unit < 0) break;
        std::size_t size = 6;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const long low = hexUnit(text, at + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                 (static_cast<char32_t>(low) - 0xDC00);
            size = 12;
          }
        }
        std::string bytes;
        if (cp >= 0xD800 && cp <= 0xDFFF) return {std::string(1, c), 1};
        utf8::append(bytes, cp);
        return {std::move(bytes), size};
      }
      default:
        break;
    }
  }
  return {std::string(1, c), 1};
}

// The reading of text[i] that stands for value[j] as an escape ("+" for a
// space included): how much of value and of text it takes, or none.
std::optional<std::pair<std::size_t, std::size_t>> escapeAt(std::string_view text, std::size_t i,
                                                            std::string_view value, std::size_t j) {
  const char c = text[i];
  if (c != '%' && c != '+' && c != '\\') return std::nullopt;
  const unit u = decodeUnit(text, i);
  if ((u.Size == 1 && c != '+') || !value.substr(j).starts_with(u.Bytes)) return std::nullopt;
  return std::pair{u.Bytes.size(), u.Size};
}

// Every reading of text from at as value, followed as states (bytes of
// value matched, text read) taken fewest bytes first, so that each is
// taken once. Returns the furthest end of a complete reading, or npos.
// Text that can be read in more ways than a value with eight "%" or "\"
// allows (only a value made of such characters, against text made of
// them) is taken as the value up to the furthest point read: more is
// replaced, never less, and the work stays linear in the value's length.
std::size_t matchEveryReading(std::string_view text, std::size_t at, std::string_view value) {
  using state = std::pair<std::size_t, std::size_t>;  // (j, i)
  std::vector<state> todo{{0, at}};
  std::size_t end = std::string_view::npos, furthest = at, budget = 8 * value.size() + 64;
  state last{std::string_view::npos, 0};
  auto next = [&](std::size_t j, std::size_t i) {
    todo.emplace_back(j, i);
    std::push_heap(todo.begin(), todo.end(), std::greater<>());
  };
  while (!todo.empty()) {
    std::pop_heap(todo.begin(), todo.end(), std::greater<>());
    const state s = todo.back();
    todo.pop_back();
    if (s == last) continue;
    last = s;
    const auto [j, i] = s;
    if (budget-- == 0) return std::max(end == std::string_view::npos ? at + 1 : end, furthest);
    furthest = std::max(furthest, std::min(i, text.size()));
    if (j == value.size()) {
      if (end == std::string_view::npos || i > end) end = i;
      continue;
    }
    if (i >= text.size()) continue;
    if (text[i] == value[j]) next(j + 1, i + 1);  // as written
    if (const auto e = escapeAt(text, i, value, j)) next(j + e->first, i + e->second);
  }
  return end;
}

// The end of value written at text[at] in any mix of the forms, or npos.
// A "%", "+" or "\" in text may stand for itself as well as start an
// escape ("%25" is "%" or "%25", whichever value holds), so a secret that
// holds these characters is found as written too. The escape is tried
// first; only where both readings fit and the escape's fails are all the
// readings followed.
std::size_t matchAt(std::string_view text, std::size_t at, std::string_view value) {
  std::size_t i = at, j = 0;
  bool ambiguous = false;
  while (j < value.size()) {
    if (i >= text.size()) break;
    const char c = text[i];
    if (c != '%' && c != '+' && c != '\\') {
      if (c != value[j]) break;
      ++i, ++j;
      continue;
    }
    const bool raw = c == value[j];
    if (const auto e = escapeAt(text, i, value, j)) {
      ambiguous = ambiguous || raw;
      j += e->first, i += e->second;
    } else if (raw) {
      ++i, ++j;
    } else {
      break;
    }
  }
  if (j == value.size()) return i;
  return ambiguous ? matchEveryReading(text, at, value) : std::string_view::npos;
}

}  // namespace

void knownSecrets::add(std::string_view value) {
  if (value.size() < kMinLength) return;
  std::lock_guard guard(mutex_);
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.emplace_back(value);
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string knownSecrets::redact(std::string_view text) const {
  std::lock_guard guard(mutex_);
  if (values_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = std::string_view::npos;
    for (const auto& value : values_)
      if ((end = matchAt(text, i, value)) != std::string_view::npos) break;
    if (end == std::string_view::npos) {
      out += text[i++];
    } else {
      out += kRedacted;
      i = end;
    }
  }
  return out;
}

}  // namespace tw::text
