// JSON values, a reader with the program's error wording, and writers for
// the compact and the indented (printed) forms.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "text/error.h"

namespace tw::json {

// Objects keep their members in insertion order; the reader inserts them in
// document order. Free-form maps are put in key order with sorted() before
// they are written.
using jsonValue = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 1000;

struct readOptions {
  // Integer literals that fit a signed 64-bit integer are kept exactly
  // (is_number_integer()); otherwise every number is a double.
  bool ExactIntegers = false;
  // When not 0, a text holding more values than this (every member value
  // and element counts, containers included) fails with "json: more than N
  // values" (errorKind::TooManyValues): the memory a decoded value takes
  // grows with their number far more than with the text's length.
  std::size_t MaxValues = 0;
};

// Decodes one whole JSON text; white space may surround it, nothing else.
// Invalid UTF-8 inside strings reads as U+FFFD. An empty or cut-off text
// fails with "unexpected end of JSON input".
result<jsonValue> parse(std::string_view text, readOptions options = {});

// Decodes the first JSON value of text and ignores whatever follows it, as
// a stream decoder does. No value at all fails with "EOF" (errorKind::Eof),
// a value cut off with "unexpected EOF" (errorKind::UnexpectedEof).
result<jsonValue> parseFirst(std::string_view text);

// The name of a value's JSON type as the reader's messages use it
// ("object", "array", "string", "number", "bool", "null").
std::string_view typeName(const jsonValue& v);

// The reader's message for a value that does not fit where it was to go:
// "json: cannot unmarshal WHAT into TARGET". what is usually typeName of
// the value, target says where it was to go: unmarshalError("array",
// "an object") is "json: cannot unmarshal array into an object".
error unmarshalError(std::string_view what, std::string_view target);

// The same for a member of the wrong type, its name quoted:
// "json: cannot unmarshal string into \"isError\" of type bool".
error memberTypeError(const jsonValue& v, std::string_view member, std::string_view type);

// Writes v compactly, members in their stored order.
std::string compact(const jsonValue& v);

// Writes v indented by two spaces per level, members in their stored order,
// without a final line feed. Meant for the terminal: DEL and the C1 controls
// are escaped too (\u007f, \u0080 to \u009f), which reads back as the same
// value.
std::string indented(const jsonValue& v);

// Writes v compactly, members in their stored order, with DEL and the C1
// controls escaped as indented() does: one line of JSON for the terminal.
std::string compactForTerminal(const jsonValue& v);

// A JSON string literal for s: quotation mark, backslash and control
// characters escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, and
// each byte that is not valid UTF-8 as \ufffd.
std::string quote(std::string_view s);

// A number as ECMAScript writes it: the shortest text that reads back to the
// same double, with an exponent only below 1e-6 or from 1e21 up.
std::string formatNumber(double d);

// A copy of v in which every object, at any depth, has its members in
// ascending byte order of their keys.
jsonValue sorted(const jsonValue& v);
// The same, taking v's contents instead of copying them: a large value is
// sorted without a second copy of it.
jsonValue sorted(jsonValue&& v);

}  // namespace tw::json
