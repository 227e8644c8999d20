#include <charconv>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/decimal.h"
#include "json/json.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace tw::json {
namespace {

// Describes a byte for a syntax error message: 'x', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  std::string s = "'";
  if (c < 0x20 || c == 0x7F) {
    s += "\\x";
    ascii::appendHex(s, c, 2);
  } else if (c < 0x80) {
    s += static_cast<char>(c);
  } else {
    utf8::append(s, c);  // the byte shown as the Latin-1 character it names
  }
  return s + "'";
}

class reader {
 public:
  reader(std::string_view text, readOptions options, bool stream)
      : s_(text), options_(options), stream_(stream) {}

  result<jsonValue> run() {
    skipSpace();
    if (pos_ == s_.size()) return endOfInput(true);
    jsonValue v;
    if (auto st = value(v, 0); !st) return std::unexpected(st.error());
    if (!stream_) {
      skipSpace();
      if (pos_ < s_.size())
        return syntax("after top-level value");
    }
    return v;
  }

 private:
  using readStatus = status;

  std::unexpected<error> endOfInput(bool atStart) const {
    if (stream_)
      return atStart ? fail("EOF", errorKind::Eof)
                     : fail("unexpected EOF", errorKind::UnexpectedEof);
    return fail("unexpected end of JSON input", errorKind::UnexpectedEof);
  }

  std::unexpected<error> syntax(std::string_view context) const {
    return fail("invalid character " +
                quoteChar(static_cast<unsigned char>(s_[pos_])) + " " +
                std::string(context));
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
            s_[pos_] == '\r'))
      ++pos_;
  }

  readStatus value(jsonValue& out, int depth) {
    if (pos_ == s_.size()) return endOfInput(false);
    if (options_.MaxValues != 0 && ++values_ > options_.MaxValues)
      return fail("json: more than " + std::to_string(options_.MaxValues) + " values",
                  errorKind::TooManyValues);
    switch (s_[pos_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string str;
        if (auto st = string(str); !st) return st;
        out = std::move(str);
        return {};
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9'))
          return number(out);
        return syntax("looking for beginning of value");
    }
  }

  readStatus depthError() const {
    return fail("json: exceeded maximum nesting depth of " +
                std::to_string(kMaxDepth));
  }

  // The members of an object as read. A repeated key takes its last value
  // and its last place: members are gathered with the position of each
  // key's latest one, and the superseded ones are dropped in one pass at
  // the end, as erasing from the object on each repeat would make objects
  // with many repeats quadratic.
  struct memberList {
    std::vector<std::pair<std::string, jsonValue>> List;
    std::unordered_map<std::string, std::size_t> Latest;
    bool Repeated = false;

    void add(std::string&& key, jsonValue&& value) {
      auto [at, fresh] = Latest.try_emplace(key, List.size());
      if (!fresh) {
        at->second = List.size();
        Repeated = true;
      }
      List.emplace_back(std::move(key), std::move(value));
    }

    // Appended directly: keys are unique by now, and a lookup per member
    // would make large objects quadratic.
    void moveInto(jsonValue& object) {
      auto& container = static_cast<jsonValue::object_t::Container&>(
          object.get_ref<jsonValue::object_t&>());
      container.reserve(Repeated ? Latest.size() : List.size());
      for (std::size_t i = 0; i < List.size(); ++i) {
        if (Repeated && Latest.find(List[i].first)->second != i) continue;
        container.emplace_back(std::move(List[i].first), std::move(List[i].second));
      }
    }
  };

  // What follows a member or an element: a ',' before the next one (more is
  // set) or the closing bracket (more is cleared).
  readStatus separator(char close, std::string_view context, bool& more) {
    skipSpace();
    if (pos_ == s_.size()) return endOfInput(false);
    if (s_[pos_] == ',') {
      ++pos_;
      skipSpace();
      more = true;
      return {};
    }
    if (s_[pos_] == close) {
      ++pos_;
      more = false;
      return {};
    }
    return syntax(context);
  }

  // Reads one "key": value pair into key and member, from the opening
  // quotation mark of the key.
  readStatus objectMember(std::string& key, jsonValue& member, int depth) {
    if (pos_ == s_.size()) return endOfInput(false);
    if (s_[pos_] != '"')
      return syntax("looking for beginning of object key string");
    if (auto st = string(key); !st) return st;
    skipSpace();
    if (pos_ == s_.size()) return endOfInput(false);
    if (s_[pos_] != ':') return syntax("after object key");
    ++pos_;
    skipSpace();
    return value(member, depth);
  }

  readStatus object(jsonValue& out, int depth) {
    if (depth > kMaxDepth) return depthError();
    ++pos_;
    out = jsonValue::object();
    skipSpace();
    if (pos_ == s_.size()) return endOfInput(false);
    if (s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    memberList members;
    for (bool more = true; more;) {
      std::string key;
      jsonValue member;
      if (auto st = objectMember(key, member, depth); !st) return st;
      members.add(std::move(key), std::move(member));
      if (auto st = separator('}', "after object key:value pair", more); !st) return st;
    }
    members.moveInto(out);
    return {};
  }

  readStatus array(jsonValue& out, int depth) {
    if (depth > kMaxDepth) return depthError();
    ++pos_;
    out = jsonValue::array();
    skipSpace();
    if (pos_ == s_.size()) return endOfInput(false);
    if (s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (bool more = true; more;) {
      jsonValue element;
      if (auto st = value(element, depth); !st) return st;
      out.push_back(std::move(element));
      if (auto st = separator(']', "after array element", more); !st) return st;
    }
    return {};
  }

  readStatus literal(std::string_view word) {
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (pos_ == s_.size()) return endOfInput(false);
      if (s_[pos_] != word[k])
        return syntax("in literal " + std::string(word) + " (expecting '" +
                      word[k] + "')");
    }
    return {};
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Whether a well-formed numeric literal that no double can hold is below
  // the smallest one (rather than above the largest): decided from the
  // decimal order of magnitude of its first significant digit, whatever the
  // sign of its exponent.
  static bool tiny(std::string_view lit) {
    std::size_t i = lit.front() == '-' ? 1 : 0;
    // order: the power of ten of the first significant digit, plus one.
    std::int64_t order = 0;
    bool significant = false;
    for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (lit[i] != '0') significant = true;
      if (significant) ++order;
    }
    if (i < lit.size() && lit[i] == '.') {
      for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
        if (significant) continue;
        if (lit[i] != '0') significant = true;
        else --order;
      }
    }
    if (!significant) return true;  // zero, however written
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
      ++i;
      bool negative = false;
      if (lit[i] == '+' || lit[i] == '-') negative = lit[i++] == '-';
      // Stops growing far past any order a literal's digits can offset.
      constexpr std::int64_t kCap = std::int64_t{1} << 58;
      std::int64_t exp = 0;
      for (; i < lit.size(); ++i)
        if (exp < kCap) exp = exp * 10 + (lit[i] - '0');
      order += negative ? -exp : exp;
    }
    return order <= 0;
  }

  readStatus number(jsonValue& out) {
    const std::size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ == s_.size()) return endOfInput(false);
      if (!digit()) return syntax("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ == s_.size()) return endOfInput(false);
      if (!digit()) return syntax("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ == s_.size()) return endOfInput(false);
      if (!digit()) return syntax("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (integral && options_.ExactIntegers) {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
      if (ec == std::errc() && p == lit.data() + lit.size()) {
        out = i;
        return {};
      }
    }
    double d = 0;
    const std::errc ec = decimal::readDouble(lit, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no double to stand for it.
      if (!tiny(lit))
        return fail(unmarshalError("number " + std::string(lit), "a 64-bit float"));
      d = lit.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
      return fail("json: invalid number " + std::string(lit));
    }
    out = d;
    return {};
  }

  int hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (pos_ == s_.size()) return -2;
      const int d = ascii::hexValue(s_[pos_]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  readStatus string(std::string& out) {
    ++pos_;  // opening quotation mark
    for (;;) {
      if (pos_ == s_.size()) return endOfInput(false);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return syntax("in string literal");
      if (c == '\\') {
        if (auto st = escape(out); !st) return st;
        continue;
      }
      if (c >= 0x80) {
        appendMultiByte(out);
        continue;
      }
      out += static_cast<char>(c);
      ++pos_;
    }
  }

  // A backslash escape, from its backslash: appends what it stands for.
  readStatus escape(std::string& out) {
    ++pos_;
    if (pos_ == s_.size()) return endOfInput(false);
    char c;
    switch (s_[pos_]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u':
        ++pos_;
        return unicodeEscape(out);  // which moves past its own digits
      default:
        return syntax("in string escape code");
    }
    out += c;
    ++pos_;
    return {};
  }

  // The four hexadecimal digits of a \u escape, from the first: appends the
  // character as UTF-8. A high surrogate pairs with a following \u escape
  // of a low one; otherwise it stands alone and reads as U+FFFD, as does a
  // low surrogate on its own.
  readStatus unicodeEscape(std::string& out) {
    int u = hex4();
    if (u == -2) return endOfInput(false);
    if (u == -1) return syntax("in \\u hexadecimal character escape");
    char32_t cp = static_cast<char32_t>(u);
    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() &&
        s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
      const std::size_t save = pos_;
      pos_ += 2;
      int lo = hex4();
      if (lo == -2) return endOfInput(false);
      if (lo == -1) return syntax("in \\u hexadecimal character escape");
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
      } else {
        cp = utf8::kReplacement;
        pos_ = save;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = utf8::kReplacement;
    }
    utf8::append(out, cp);
    return {};
  }

  // A byte from 0x80 up: its UTF-8 sequence as it is when valid, U+FFFD
  // otherwise. A sequence cut off by the end of the text reads as U+FFFD
  // too, and the string's missing end then makes it incomplete input, not
  // invalid input.
  void appendMultiByte(std::string& out) {
    const utf8::rune r = utf8::decode(s_, pos_);
    if (r.Valid) {
      out.append(s_.substr(pos_, r.Size));
    } else {
      utf8::append(out, utf8::kReplacement);
    }
    pos_ += r.Size;
  }

  std::string_view s_;
  readOptions options_;
  bool stream_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

result<jsonValue> parse(std::string_view text, readOptions options) {
  return reader(text, options, false).run();
}

result<jsonValue> parseFirst(std::string_view text) {
  return reader(text, {}, true).run();
}

std::string_view typeName(const jsonValue& v) {
  switch (v.type()) {
    case jsonValue::value_t::object: return "object";
    case jsonValue::value_t::array: return "array";
    case jsonValue::value_t::string: return "string";
    case jsonValue::value_t::boolean: return "bool";
    case jsonValue::value_t::null: return "null";
    default: return "number";
  }
}

error unmarshalError(std::string_view what, std::string_view target) {
  return error("json: cannot unmarshal " + std::string(what) + " into " + std::string(target));
}

error memberTypeError(const jsonValue& v, std::string_view member, std::string_view type) {
  return unmarshalError(typeName(v), "\"" + std::string(member) + "\" of type " + std::string(type));
}

}  // namespace tw::json
