/*
 * Pins the exact text of the tool-result and listing shapes, and the choice between structured
 * content and the whole shape. Two tables pair a reply with the text expected for it; one helper
 * parses the reply, runs the shaping function and compares, so member order, defaults and failures
 * all go through the same string comparison. The tests of the choice pass ready-made shapes
 * straight in, except the error case, which first builds its shape from a reply. The tests share
 * only constant tables, so they can run in any order.
 */
#include "session/tool_output.h"

#include <gtest/gtest.h>

namespace tw::session {
namespace {

// Text that does not parse marks the test failed but does not stop it: a default value is
// returned, so the remaining cases of a table still run.
json::jsonValue parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::jsonValue();
}

// The reply may span lines, since JSON ignores white space between tokens. The expected text is
// compared byte for byte, so a long one is split into adjacent literals, which join without a line
// break.
struct shapeCase {
  const char* Name;
  const char* Reply;     // the result as the service sent it
  const char* Expected;  // the shape, compact, or the error message
};

// The pointer's parameter type picks the const& overload of toolResult, so the tables exercise the
// copying variant and not the one that takes an rvalue.
void check(const shapeCase& c, result<json::jsonValue> (*shape)(const json::jsonValue&)) {
  const auto got = shape(parse(c.Reply));
  // Success and failure end up in one string, so a case that expects an error also fails when
  // shaping succeeds, and the mismatch then shows the JSON that came out.
  const std::string text = got ? json::compact(*got) : got.error().message();
  EXPECT_EQ(text, c.Expected) << c.Name;
}

// Keys of free-form values are sorted at every depth while arrays keep their order:
// {"z":1,"a":[{"y":1,"x":2}]} becomes {"a":[{"x":2,"y":1}],"z":1}. Empty is not treated alike
// everywhere: an empty "requestState" disappears, but an empty "text" in an embedded resource
// stays. One bad block fails the whole result, even after a good one.
const shapeCase kResults[] = {
    {"empty result", R"({})", R"({"content":[]})"},
    {"every member, in the fixed order",
     R"({"inputRequests":{"b":{"method":"ping"},"a":{"method":"roots/list"}},"resultType":"input_required",
         "requestState":"st","isError":true,"structuredContent":{"z":1,"a":[{"y":1,"x":2}]},
         "content":[{"type":"text","text":"hi"}],"_meta":{"k2":1,"k1":{"b":1,"a":2}}})",
     R"({"_meta":{"k1":{"a":2,"b":1},"k2":1},"content":[{"type":"text","text":"hi"}],)"
     R"("structuredContent":{"a":[{"x":2,"y":1}],"z":1},"isError":true,"requestState":"st",)"
     R"("resultType":"input_required","inputRequests":{"a":{"method":"roots/list"},"b":{"method":"ping"}}})"},
    {"empty and false members left out",
     R"({"_meta":{},"isError":false,"requestState":"","resultType":"","inputRequests":{},"content":null})",
     R"({"content":[]})"},
    {"null structured content is absent", R"({"structuredContent":null})", R"({"content":[]})"},
    {"structured content of any type", R"({"structuredContent":"s"})",
     R"({"content":[],"structuredContent":"s"})"},
    {"unknown members dropped", R"({"extra":1,"content":[{"type":"text","text":"t","x":1}]})",
     R"({"content":[{"type":"text","text":"t"}]})"},
    {"text block order",
     R"({"content":[{"annotations":{"priority":0.5,"x":1,"audience":["user"]},"_meta":{"b":1,"a":2},"text":"t","type":"text"}]})",
     R"({"content":[{"type":"text","text":"t","_meta":{"a":2,"b":1},)"
     R"("annotations":{"audience":["user"],"priority":0.5}}]})"},
    {"image and audio blocks",
     R"({"content":[{"mimeType":"image/png","data":"AAA=","type":"image"},{"type":"audio","data":"","mimeType":"audio/wav","_meta":{"m":1}}]})",
     R"({"content":[{"type":"image","data":"AAA=","mimeType":"image/png"},)"
     R"({"type":"audio","data":"","mimeType":"audio/wav","_meta":{"m":1}}]})"},
    {"resource link block",
     R"({"content":[{"size":12,"icons":[{"theme":"dark","src":"i.png"}],"mimeType":"text/plain","description":"d","title":"T","name":"n","uri":"file:///a","type":"resource_link"}]})",
     R"({"content":[{"type":"resource_link","uri":"file:///a","name":"n","title":"T",)"
     R"("description":"d","mimeType":"text/plain","size":12,"icons":[{"src":"i.png","theme":"dark"}]}]})"},
    {"embedded resource block",
     R"({"content":[{"resource":{"text":"","mimeType":"text/plain","uri":"u","_meta":{"z":0}},"type":"resource","annotations":{"lastModified":"2025-01-01T00:00:00Z"}}]})",
     R"({"content":[{"type":"resource","resource":{"uri":"u","mimeType":"text/plain","text":"","_meta":{"z":0}},)"
     R"("annotations":{"lastModified":"2025-01-01T00:00:00Z"}}]})"},
    {"unknown block type", R"({"content":[{"type":"text","text":"a"},{"type":"foo"}]})",
     R"(unrecognized content type "foo")"},
    {"block without type", R"({"content":[{"text":"a"}]})", R"(unrecognized content type "")"},
    {"content of the wrong type", R"({"content":{}})",
     R"(json: cannot unmarshal object into "content" of type array)"},
    {"isError of the wrong type", R"({"isError":"yes"})",
     R"(json: cannot unmarshal string into "isError" of type bool)"},
    {"text of the wrong type", R"({"content":[{"type":"text","text":1}]})",
     R"(json: cannot unmarshal number into "text" of type string)"},
    {"result not an object", R"([1])", R"(json: cannot unmarshal array into "result" of type object)"},
};

TEST(ToolResultShape, MembersOrderAndErrors) {
  for (const auto& c : kResults) check(c, toolResult);
}

// An absent "ttlMs" or "cacheScope" is written as 0 or "", whereas an absent "nextCursor" is left
// out. The two false hints appear only if the entry has annotations: tool a sends {} and gets
// them, tool b sends none and gets no "annotations" at all. A null entry or the header name "a b"
// costs just that entry, but an entry of the wrong type, such as 1, fails the whole listing.
const shapeCase kListings[] = {
    {"empty listing", R"({})", R"({"ttlMs":0,"cacheScope":"","tools":[]})"},
    {"every member, in the fixed order",
     R"({"tools":[],"nextCursor":"c2","cacheScope":"user","ttlMs":1500,"_meta":{"b":1,"a":1},"resultType":"complete"})",
     R"({"resultType":"complete","_meta":{"a":1,"b":1},"ttlMs":1500,"cacheScope":"user","nextCursor":"c2","tools":[]})"},
    {"tool entry order",
     R"({"tools":[{"icons":[{"sizes":["48x48"],"mimeType":"image/png","src":"s"}],"title":"T",
         "outputSchema":{"type":"object","properties":{}},"name":"n","inputSchema":{"type":"object","required":["b","a"]},
         "description":"d","annotations":{"title":"A","readOnlyHint":true,"openWorldHint":false,
         "idempotentHint":true,"destructiveHint":false,"extra":1},"_meta":{"y":1,"x":1},"unknown":2}]})",
     R"({"ttlMs":0,"cacheScope":"","tools":[{"_meta":{"x":1,"y":1},"annotations":{"destructiveHint":false,)"
     R"("idempotentHint":true,"openWorldHint":false,"readOnlyHint":true,"title":"A"},"description":"d",)"
     R"("inputSchema":{"required":["b","a"],"type":"object"},"name":"n","outputSchema":{"properties":{},"type":"object"},)"
     R"("title":"T","icons":[{"src":"s","mimeType":"image/png","sizes":["48x48"]}]}]})"},
    {"minimal tool entry and annotation defaults",
     R"({"tools":[{"name":"a","annotations":{}},{"name":"b","description":"","title":""}]})",
     R"({"ttlMs":0,"cacheScope":"","tools":[{"annotations":{"idempotentHint":false,"readOnlyHint":false},)"
     R"("inputSchema":null,"name":"a"},{"inputSchema":null,"name":"b"}]})"},
    {"null entries and invalid header annotations left out",
     R"({"tools":[null,{"name":"bad","inputSchema":{"type":"object","properties":{"r":{"type":"string","x-mcp-header":"a b"}}}},
         {"name":"good","inputSchema":{"type":"object","properties":{"r":{"type":"string","x-mcp-header":"Region"}}}}]})",
     R"({"ttlMs":0,"cacheScope":"","tools":[{"inputSchema":{"properties":{"r":{"type":"string","x-mcp-header":"Region"}},)"
     R"("type":"object"},"name":"good"}]})"},
    {"tools of the wrong type", R"({"tools":{}})",
     R"(json: cannot unmarshal object into "tools" of type array)"},
    {"tool entry of the wrong type", R"({"tools":[1]})",
     R"(json: cannot unmarshal number into "tools" of type object)"},
    {"ttlMs of the wrong type", R"({"ttlMs":"1"})",
     R"(json: cannot unmarshal string into "ttlMs" of type number)"},
};

TEST(ToolListingShape, MembersOrderAndErrors) {
  for (const auto& c : kListings) check(c, toolListing);
}

// The case with false shows that presence decides, not truth: a structured content of false is
// still printed in place of the shape.
TEST(ChooseOutput, StructuredContentElseTheWholeResult) {
  struct testCase {
    const char* Shape;
    bool Structured;
    const char* Value;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"ok":true}})", true,
       R"({"ok":true})"},
      {R"({"content":[],"structuredContent":[1,2]})", true, R"([1,2])"},
      {R"({"content":[],"structuredContent":false})", true, R"(false)"},
      {R"({"content":[{"type":"text","text":"x"}]})", false,
       R"({"content":[{"type":"text","text":"x"}]})"},
  };
  for (const auto& c : cases) {
    const auto got = chooseOutput(parse(c.Shape));
    // Fatal, because the lines below dereference the result; a failure here ends the test and
    // skips the later cases.
    ASSERT_TRUE(got) << c.Shape;
    EXPECT_EQ(got->Structured, c.Structured) << c.Shape;
    EXPECT_EQ(json::compact(got->Value), c.Value) << c.Shape;
  }
}

// "isError" wins over structured content: the shape has both, yet the call fails instead of
// returning the content.
TEST(ChooseOutput, ErrorResultFailsWithTheWholeResult) {
  // The parsed reply is a temporary, so this call takes the rvalue overload of toolResult, which
  // moves the structured content out of it.
  const auto shape = toolResult(parse(
      R"({"isError":true,"structuredContent":{"why":"<no> & never"},"content":[{"type":"text","text":"bad"}]})"));
  ASSERT_TRUE(shape);
  const auto got = chooseOutput(*shape);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            R"(operation failed: {"content":[{"type":"text","text":"bad"}],)"
            R"("structuredContent":{"why":"\u003cno\u003e \u0026 never"},"isError":true})");
}

}  // namespace
}  // namespace tw::session
