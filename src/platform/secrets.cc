#include "platform/secrets.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "platform/ascii.h"
#include "platform/utf8.h"

namespace tw {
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
struct Unit {
  std::string bytes;  // what it stands for
  std::size_t size = 0;  // how much of text it takes
};

Unit decodeUnit(std::string_view text, std::size_t at) {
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

// The end of value written at text[at] in any mix of the forms, or npos
// (the furthest end when it can be read in more than one way). A "%", "+"
// or "\" in text may stand for itself as well as start an escape, so a
// secret that holds these characters is found as written too, and every
// reading is followed: "%25" in text is "%" or "%25", whichever value
// holds. The readings are states (bytes of value matched, text read),
// taken fewest bytes first so that each is taken once.
std::size_t matchAt(std::string_view text, std::size_t at, std::string_view value) {
  const char first = text[at];
  if (first != value[0] && first != '%' && first != '+' && first != '\\')
    return std::string_view::npos;
  using State = std::pair<std::size_t, std::size_t>;  // (j, i)
  std::vector<State> todo{{0, at}};
  std::size_t end = std::string_view::npos;
  State last{std::string_view::npos, 0};
  while (!todo.empty()) {
    std::pop_heap(todo.begin(), todo.end(), std::greater<>());
    const State s = todo.back();
    todo.pop_back();
    if (s == last) continue;
    last = s;
    const auto [j, i] = s;
    if (j == value.size()) {
      if (end == std::string_view::npos || i > end) end = i;
      continue;
    }
    if (i >= text.size()) continue;
    auto next = [&](std::size_t bytes, std::size_t size) {
      todo.emplace_back(j + bytes, i + size);
      std::push_heap(todo.begin(), todo.end(), std::greater<>());
    };
    const char c = text[i];
    if (c == value[j]) next(1, 1);  // as written
    if (c == '%' || c == '+' || c == '\\') {
      const Unit u = decodeUnit(text, i);
      if (u.size > 1 || c == '+')
        if (value.substr(j).starts_with(u.bytes)) next(u.bytes.size(), u.size);
    }
  }
  return end;
}

}  // namespace

void Secrets::add(std::string_view value) {
  if (value.size() < kMinLength) return;
  std::lock_guard guard(mutex_);
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
  values_.emplace_back(value);
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Secrets::redact(std::string_view text) const {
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

}  // namespace tw
