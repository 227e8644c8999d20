// The "x-mcp-header" annotations of a tool's input schema, and the form in
// which the protocol carries names in request headers. A property may ask
// for its argument to be mirrored into an "Mcp-Param-NAME" request header;
// a tool whose schema uses the annotation wrongly is not offered.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace tw::session {

// Whether every "x-mcp-header" annotation in schema is valid. An annotation
// is valid when all of these hold:
//   - it sits on a property schema reached from the root through
//     "properties" alone (not on the root, nor under "items", "anyOf",
//     "$defs" or any other keyword);
//   - its value is a non-empty string of HTTP token characters
//     (letters, digits and !#$%&'*+-.^_`|~);
//   - no other annotation of the schema has the same name, compared
//     without regard to ASCII case;
//   - the property's "type" is "string", "integer", "boolean" or "number".
// Values of "const", "default", "enum", "example" and "examples" are data,
// not schemas, and are not searched. A schema without annotations, or one
// that is not an object, is valid.
bool validHeaderAnnotations(const json::jsonValue& schema);

// A value as the protocol carries it in a header ("Mcp-Name", and the
// "Mcp-Param-NAME" headers of these annotations), made from the same text
// as the body's JSON: bytes that are not UTF-8 become U+FFFD first. The
// value is then sent unchanged when it is plain visible ASCII without
// surrounding white space, else as "=?base64?...?=" over its UTF-8 bytes
// (as is a plain value that looks like that form).
std::string headerValue(std::string_view value);

}  // namespace tw::session
