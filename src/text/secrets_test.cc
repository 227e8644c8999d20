/*
 * Checks that redact replaces added values in whichever spelling they appear and leaves other text
 * alone. One test fills a single knownSecrets and runs a table of inputs against it, so each case
 * sees all the kept values at once; the other redacts with none added.
 */
#include "text/secrets.h"

#include <gtest/gtest.h>

namespace tw::text {
namespace {

// The value holding "%25" exercises the fallback in matchAt: taking "%25" in the text as "%"
// leaves "2" to match against "_", which fails, so every reading is followed and the one as
// written fits.
TEST(Secrets, RedactsEveryForm) {
  knownSecrets secrets;
  secrets.add("tok/en+a b\"c");
  secrets.add("plain-secret-1");
  secrets.add("caf\xc3\xa9-\xf0\x9f\x98\x80-token");
  secrets.add("short");  // too short to be told from words: kept as it is
  // Added after its own prefix: were values tried in insertion order, the text would become
  // "[redacted]-longer".
  secrets.add("plain-secret-1-longer");
  // "%25" and "\\" in it also read as escapes of "%" and "\".
  secrets.add(R"(k%25_back\\slash)");
  struct testCase {
    const char* Name;
    std::string In, Want;
  } cases[] = {
      {"nothing known", "nothing to see; short is short", "nothing to see; short is short"},
      {"raw, twice", "a plain-secret-1 b plain-secret-1", "a [redacted] b [redacted]"},
      {"the longer value first", "x plain-secret-1-longer", "x [redacted]"},
      {"percent-encoded, upper and lower hex, + for space",
       "t=tok%2Fen%2Ba+b%22c&u=tok%2fen%2ba%20b%22c&v=%70lain%2Dsecret%2D1",
       "t=[redacted]&u=[redacted]&v=[redacted]"},
      {"JSON-escaped", R"({"m":"tok\/en+a b\"c","n":"\u0070lain-secret-1"})",
       R"({"m":"[redacted]","n":"[redacted]"})"},
      {"JSON \\u escapes of UTF-8, a surrogate pair",
       R"("caf\u00e9-\ud83d\ude00-token")", R"("[redacted]")"},
      {"terminal escapes", R"(\x70lain-secret-1)", "[redacted]"},
      {"in a member name and an id line", "id: plain-secret-1\n{\"plain-secret-1\":1}",
       "id: [redacted]\n{\"[redacted]\":1}"},
      {"holding escapes of its own characters, as written", R"(a k%25_back\\slash b)",
       "a [redacted] b"},
      {"holding escapes of its own characters, JSON-escaped", R"("k%25_back\\\\slash")",
       R"("[redacted]")"},
      {"holding escapes of its own characters, percent-encoded",
       "k%2525_back%5C%5Cslash", "[redacted]"},
      {"a prefix only", "plain-secret", "plain-secret"},
      {"cut off by the end", "tok/en+a", "tok/en+a"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets.redact(c.In), c.Want) << c.Name;
}

// With no values the text comes back untouched, so "%41" is not decoded to "A".
TEST(Secrets, NoneKnown) {
  knownSecrets secrets;
  EXPECT_EQ(secrets.redact("anything %41 \\u0041"), "anything %41 \\u0041");
}

}  // namespace
}  // namespace tw::text
