/*
 * Runs validHeaderAnnotations over a table of small schemas, each a JSON text with the verdict it
 * must get. The entries cover accepted types and names, refused ones, and annotations in places
 * where they may or may not stand.
 */
#include "session/header_annotations.h"

#include <gtest/gtest.h>

namespace tw::session {
namespace {

// The data under "default" and "enum" holds an empty name and a number, which would both be
// refused if the walk took them for annotations. "properties below items" shows that a
// "properties" map does not win back what "items" lost: reachable is false from there on, so the
// annotation on "r" is refused. "type list" fails although it contains "string", because the type
// must be a single string.
TEST(HeaderAnnotations, ValidAndInvalidSchemas) {
  struct testCase {
    // Printed when a case fails, to tell the entries apart.
    const char* Name;
    const char* Schema;
    bool Valid;
  } cases[] = {
      {"no annotations", R"({"type":"object","properties":{"a":{"type":"string"}}})", true},
      {"not an object", R"(null)", true},
      {"string property", R"({"properties":{"r":{"type":"string","x-mcp-header":"Region"}}})", true},
      {"integer, boolean and number properties",
       R"({"properties":{"a":{"type":"integer","x-mcp-header":"A"},"b":{"type":"boolean","x-mcp-header":"B"},
           "c":{"type":"number","x-mcp-header":"C"}}})",
       true},
      {"nested through properties",
       R"({"properties":{"o":{"type":"object","properties":{"r":{"type":"string","x-mcp-header":"Deep"}}}}})",
       true},
      {"token punctuation", R"({"properties":{"r":{"type":"string","x-mcp-header":"a!#$%&'*+-.^_`|~9"}}})",
       true},
      {"annotation-like data in default and enum",
       R"({"properties":{"r":{"type":"string","default":{"x-mcp-header":""},"enum":[{"x-mcp-header":1}]}}})",
       true},
      {"property named like the annotation",
       R"({"properties":{"x-mcp-header":{"type":"string"}}})", true},
      {"empty name", R"({"properties":{"r":{"type":"string","x-mcp-header":""}}})", false},
      {"space in name", R"({"properties":{"r":{"type":"string","x-mcp-header":"a b"}}})", false},
      {"colon in name", R"({"properties":{"r":{"type":"string","x-mcp-header":"a:b"}}})", false},
      {"non-ASCII name", R"({"properties":{"r":{"type":"string","x-mcp-header":"Régión"}}})", false},
      {"not a string", R"({"properties":{"r":{"type":"string","x-mcp-header":1}}})", false},
      {"duplicate ignoring case",
       R"({"properties":{"a":{"type":"string","x-mcp-header":"Region"},"b":{"type":"string","x-mcp-header":"REGION"}}})",
       false},
      {"object property", R"({"properties":{"r":{"type":"object","x-mcp-header":"R"}}})", false},
      {"no type", R"({"properties":{"r":{"x-mcp-header":"R"}}})", false},
      {"type list", R"({"properties":{"r":{"type":["string","null"],"x-mcp-header":"R"}}})", false},
      {"on the root", R"({"type":"string","x-mcp-header":"R"})", false},
      {"under items",
       R"({"properties":{"l":{"type":"array","items":{"type":"string","x-mcp-header":"R"}}}})", false},
      {"under anyOf", R"({"anyOf":[{"properties":{"r":{"type":"string","x-mcp-header":"R"}}}]})", false},
      {"under $defs", R"({"$defs":{"d":{"type":"string","x-mcp-header":"R"}}})", false},
      {"properties below items",
       R"({"properties":{"l":{"items":{"properties":{"r":{"type":"string","x-mcp-header":"R"}}}}}})", false},
  };
  for (const auto& c : cases) {
    const auto schema = json::parse(c.Schema);
    // This asks whether the text could be parsed, not what it holds, so the entry whose schema is
    // null gets past it. A typing error in the table ends the test here instead of passing for a
    // verdict.
    ASSERT_TRUE(schema) << c.Name;
    // An expectation rather than an assertion, so one wrong verdict does not hide those of the
    // later entries.
    EXPECT_EQ(validHeaderAnnotations(*schema), c.Valid) << c.Name;
  }
}

}  // namespace
}  // namespace tw::session
