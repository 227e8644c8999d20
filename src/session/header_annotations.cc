/*
 * Checks the header annotations of a tool's input schema and encodes text as a header value, two
 * separate jobs. For the first, a fresh checker walks the schema tree depth first, handing down
 * whether the current place may carry an annotation, and stops at the first bad one.
 */
#include "session/header_annotations.h"

#include <set>
#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/base64.h"
#include "text/utf8.h"

namespace tw::session {
namespace {

constexpr std::string_view kAnnotation = "x-mcp-header";

bool isData(std::string_view keyword) {
  return keyword == "const" || keyword == "default" || keyword == "enum" ||
         keyword == "example" || keyword == "examples";
}

// Keywords whose value maps names to schemas.
bool isSchemaMap(std::string_view keyword) {
  return keyword == "properties" || keyword == "patternProperties" || keyword == "$defs" ||
         keyword == "definitions" || keyword == "dependentSchemas";
}

class checker {
 public:
  // property means that node is a named entry of a schema map, reachable that only "properties"
  // maps led to it; an annotation needs both. Once reachable is false it stays false further down,
  // where the walk goes on only to find annotations to refuse.
  bool schema(const json::jsonValue& node, bool property, bool reachable) {
    if (node.is_array()) {
      for (const auto& element : node)
        if (!schema(element, false, false)) return false;
      return true;
    }
    if (!node.is_object()) return true;
    if (const auto it = node.find(std::string(kAnnotation)); it != node.end())
      if (!annotation(node, *it, property && reachable)) return false;
    for (const auto& [keyword, value] : node.items()) {
      if (keyword == kAnnotation || isData(keyword)) continue;
      // The names in such a map are not keywords and are stepped over, so a property that is
      // itself called "x-mcp-header" is not taken for an annotation.
      if (isSchemaMap(keyword) && value.is_object()) {
        const bool chained = keyword == "properties" && reachable;
        for (const auto& [name, sub] : value.items())
          if (!schema(sub, true, chained)) return false;
      } else if (!schema(value, false, false)) {
        return false;
      }
    }
    return true;
  }

 private:
  bool annotation(const json::jsonValue& node, const json::jsonValue& value, bool placed) {
    if (!placed || !value.is_string()) return false;
    const auto& name = value.get_ref<const std::string&>();
    // insert reports false for a name already there: "Region" and "REGION" both become "region".
    if (!ascii::isToken(name) || !names_.insert(ascii::lower(name)).second) return false;
    const auto type = node.find("type");
    if (type == node.end() || !type->is_string()) return false;
    const auto& t = type->get_ref<const std::string&>();
    return t == "string" || t == "integer" || t == "boolean" || t == "number";
  }

  // Gathers names across all branches of one schema, so a checker must not be reused for another.
  std::set<std::string> names_;
};

}  // namespace

bool validHeaderAnnotations(const json::jsonValue& schema) {
  // The root itself is reachable but is no property.
  return checker().schema(schema, false, true);
}

std::string headerValue(std::string_view raw) {
  const std::string value = utf8::toValid(raw);
  // The empty test comes first because front and back need a character. For example, "Region"
  // stays as it is, while " a" becomes "=?base64?IGE=?=".
  bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
               !(value.starts_with("=?base64?") && value.ends_with("?="));
  for (const unsigned char c : value)
    if (c < 0x20 || c > 0x7E) plain = false;
  if (plain) return value;
  return "=?base64?" + base64::encodeStd(value) + "?=";
}

}  // namespace tw::session
