/*
 * Turns JSON values into text, compact or indented, and puts object members in byte order. The
 * public printers differ only in the indent and the escaping they pass to write, which recurses
 * through the value and hands strings to writeString and numbers to writeNumber. Numbers that are
 * not integers go on to formatNumber, which lays out the shortest round-trip digits itself.
 * Printing keeps members in their stored order, so a caller who wants them ordered calls sorted
 * first.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "json/json.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace tw::json {
namespace {

// With allControls, DEL and the C1 controls (U+0080 to U+009F) are escaped
// as well: text printed for a terminal, where they could act on it.
void writeString(std::string& out, std::string_view s, bool allControls = false) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and pass the ASCII
    // test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // These three are legal as they are in JSON; a reader turns the escapes back into the same
        // characters, so the value does not change.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20 || (allControls && c == 0x7f)) {
            out += "\\u00";
            ascii::appendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Only bytes from 0x80 up get here. The loop moves on by r.Size for valid and invalid input
    // alike, so decode must report at least 1 or the loop would not end.
    const utf8::rune r = utf8::decode(s, i);
    if (!r.Valid) {
      out += "\\ufffd";
    } else if (r.Value == 0x2028) {
      out += "\\u2028";
    } else if (r.Value == 0x2029) {
      out += "\\u2029";
    } else if (allControls && r.Value <= 0x9f) {
      out += "\\u00";
      ascii::appendHex(out, r.Value, 2);
    } else {
      out.append(s.substr(i, r.Size));
    }
    i += r.Size;
  }
  out += '"';
}

void writeNumber(std::string& out, const jsonValue& v) {
  // is_number_integer is also true of unsigned values, so they are excluded here; read as signed,
  // one above the int64 maximum would come out wrong.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out += std::to_string(v.get<std::int64_t>());
  } else if (v.is_number_unsigned()) {
    out += std::to_string(v.get<std::uint64_t>());
  } else {
    out += formatNumber(v.get<double>());
  }
}

void write(std::string& out, const jsonValue& v, int indent, int level, bool allControls) {
  auto newline = [&](int lvl) {
    // Indent 0 means compact output, so neither line breaks nor spaces are written.
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(lvl * indent), ' ');
  };
  switch (v.type()) {
    case jsonValue::value_t::object: {
      // Returning early keeps an empty object as {}; the code below would put a line break between
      // the braces when indenting.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        writeString(out, key, allControls);
        out += indent ? ": " : ":";
        write(out, member, indent, level + 1, allControls);
      }
      newline(level);
      out += '}';
      return;
    }
    case jsonValue::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        write(out, element, indent, level + 1, allControls);
      }
      newline(level);
      out += ']';
      return;
    }
    case jsonValue::value_t::string:
      writeString(out, v.get_ref<const std::string&>(), allControls);
      return;
    case jsonValue::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case jsonValue::value_t::null:
    case jsonValue::value_t::discarded:
      out += "null";
      return;
    default:
      writeNumber(out, v);
      return;
  }
}

}  // namespace

std::string formatNumber(double d) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(d)) return "null";
  // Negative zero compares equal to 0, so its sign is dropped here.
  if (d == 0) return "0";
  std::string sign;
  if (d < 0) {
    sign = "-";
    d = -d;
  }
  // The shortest round-trip digits, in scientific form: D[.DDD]e±X.
  char buf[64];
  // d is finite and positive here, and its shortest form has at most 17 digits, a point and an
  // exponent such as e-324, so the buffer always suffices.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars does not accept a leading plus; with it left in, exp10 would stay 0.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);

  const int k = static_cast<int>(digits.size());
  // For 1.5 the digits are "15" and exp10 is 0, so k is 2 and n is 1: the point goes after the
  // first digit.
  const int n = exp10 + 1;  // the value is 0.DIGITS times ten to the n
  std::string out = sign;
  if (k <= n && n <= 21) {
    out += digits;
    // 100 has the digit "1" and n = 3, so two zeros are added.
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    // 0.000001 has n = -5, which gives five zeros after the point and then the 1.
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is n - 1: 1.5e-7 has n = -6 and gets -7
    // back.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

std::string compact(const jsonValue& v) {
  std::string out;
  write(out, v, 0, 0, false);
  return out;
}

std::string compactForTerminal(const jsonValue& v) {
  std::string out;
  write(out, v, 0, 0, true);
  return out;
}

std::string indented(const jsonValue& v) {
  std::string out;
  write(out, v, 2, 0, true);
  return out;
}

// The copy is a temporary, so this picks the overload below and does not call itself.
jsonValue sorted(const jsonValue& v) { return sorted(jsonValue(v)); }

jsonValue sorted(jsonValue&& v) {
  if (v.is_array()) {
    for (auto& element : v) element = sorted(std::move(element));
    return std::move(v);
  }
  if (!v.is_object()) return std::move(v);
  auto& container = static_cast<jsonValue::object_t::Container&>(v.get_ref<jsonValue::object_t&>());
  // Members are sorted in a vector of their own, whose keys can be moved about; each value is
  // sorted by the recursive call on its way in.
  std::vector<std::pair<std::string, jsonValue>> members;
  members.reserve(container.size());
  for (auto& m : container) members.emplace_back(m.first, sorted(std::move(m.second)));
  // The old entries, their values moved out, must go before the sorted ones are appended, or both
  // sets would remain.
  container.clear();
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Appending does not look for an equal key, so this relies on the object's keys being distinct
  // already.
  for (auto& m : members) container.emplace_back(std::move(m.first), std::move(m.second));
  return std::move(v);
}

}  // namespace tw::json
