/*
 * Checks how the service origin is read from TARNWICK_URL and which origins are accepted for
 * sending credentials. baseURL runs against a fake environment and validateBase on literal texts,
 * and one test joins the two by passing the built-in origin through the check, so a build with an
 * unacceptable default fails here. baseURL itself judges nothing: it returns a value with a path
 * as it is, and only validateBase refuses it.
 */
#include "account/origin.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <optional>

namespace tw::account {
namespace {

// The message of a refusal that validateBase decides itself. Parse failures carry the parser's
// text instead, so a row's expected value also tells which stage stopped it.
constexpr std::string_view kRefused = "TARNWICK_URL must be an HTTPS origin or a loopback HTTP origin";

TEST(OriginTest, BaseURL) {
  struct testCase {
    std::optional<std::string> Value;  // nullopt: TARNWICK_URL unset
    std::string_view Want;
  };
  const testCase cases[] = {
      {std::nullopt, TARNWICK_DEFAULT_ORIGIN},
      {"", TARNWICK_DEFAULT_ORIGIN},
      {"https://api.example", "https://api.example"},
      {"https://api.example/", "https://api.example"},
      {"https://api.example///", "https://api.example"},
      {"https://api.example/api/", "https://api.example/api"},
      {"/", ""},
      {"///", ""},
      // Used exactly as typed otherwise: no case folding, no trimming.
      {"HTTPS://API.Example:443", "HTTPS://API.Example:443"},
      {" https://api.example/ ", " https://api.example/ "},
  };
  for (const auto& c : cases) {
    testing::mapEnvironment env;
    // Left unset for nullopt, so that unset and empty are covered as separate cases.
    if (c.Value) env.set("TARNWICK_URL", *c.Value);
    EXPECT_EQ(baseURL(env), c.Want) << c.Value.value_or("(unset)");
  }
}

TEST(OriginTest, DefaultPasses) {
  EXPECT_TRUE(validateBase(baseURL(testing::mapEnvironment())).has_value());
}

TEST(OriginTest, ValidateBase) {
  struct testCase {
    std::string_view Origin;
    std::string_view Want;  // empty: accepted
  };
  const testCase cases[] = {
      // HTTPS: any host.
      {"https://api.tarnwick.example", ""},
      {"HTTPS://API.TARNWICK.EXAMPLE", ""},
      {"hTtPs://api.example:8443", ""},
      {"https://10.0.0.2", ""},
      {"https://[fe80::1%25lo0]", ""},
      // HTTP to a loopback host, with or without a port (even an empty one).
      {"http://localhost", ""},
      {"http://localhost:8080", ""},
      {"http://localhost:", ""},
      {"HTTP://localhost", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:9", ""},
      {"http://127.1.2.3", ""},
      {"http://127.255.255.255:65535", ""},
      {"http://[::1]", ""},
      {"http://[::1]:9", ""},
      {"http://[0:0:0:0:0:0:0:1]", ""},
      {"http://[::0:1]:80", ""},
      {"http://[::ffff:127.0.0.1]", ""},
      {"http://[::ffff:7f00:1]:8080", ""},
      // HTTP to anything else.
      {"http://LOCALHOST", kRefused},
      {"http://Localhost:8080", kRefused},
      {"http://localhost.", kRefused},
      {"http://localhost.example", kRefused},
      {"http://10.0.0.2", kRefused},
      {"http://0.0.0.0", kRefused},
      {"http://127.0.0.01", kRefused},
      {"http://2130706433", kRefused},
      {"http://127.0.0.1.nip.io", kRefused},
      {"http://example.com", kRefused},
      {"http://[::2]", kRefused},
      {"http://[::]", kRefused},
      {"http://[::127.0.0.1]", kRefused},
      {"http://[::ffff:10.0.0.1]", kRefused},
      {"http://[fe80::1%25lo0]", kRefused},
      {"http://[::1%25lo0]", kRefused},
      // Anything after the authority, and user information.
      {"https://api.example/api", kRefused},
      {"https://api.example/", kRefused},
      {"https://user@api.example", kRefused},
      {"https://user:pw@api.example", kRefused},
      {"https://@api.example", kRefused},
      {"https://api.example?x=1", kRefused},
      {"https://api.example#top", kRefused},
      {"http://localhost?a", kRefused},
      // A bare "?" or "#" would still sit in front of the endpoint paths.
      {"https://api.example?", kRefused},
      {"https://api.example#", kRefused},
      {"https://api.example?#", kRefused},
      // No host.
      {"", kRefused},
      {"https://", kRefused},
      {"https:///x", kRefused},
      {"https:api.example", kRefused},
      {"api.example", kRefused},
      {"localhost", kRefused},
      {"localhost:8080", kRefused},
      // Other schemes, or none.
      {"ftp://api.example", kRefused},
      {"ws://localhost", kRefused},
      {"httpx://localhost", kRefused},
      {"//api.example", kRefused},
      // Texts that do not parse: the parser's error.
      {"https://api.example\n", R"(parse "https://api.example\n": invalid control character in URL)"},
      {"https://api\x7f.example", R"(parse "https://api\x7f.example": invalid control character in URL)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1:8080", R"(parse "http://[::1:8080": missing ']' in host)"},
      {"http://[127.0.0.1]", R"(parse "http://[127.0.0.1]": invalid IPv6 literal "[127.0.0.1]" in host)"},
      {"http://localhost:x", R"(parse "http://localhost:x": invalid port ":x" after host)"},
      {"http://local host", R"(parse "http://local host": invalid character " " in host name)"},
      {"127.0.0.1:8080", R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {"https://api.example/%zz", R"(parse "https://api.example/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    const status got = validateBase(c.Origin);
    if (c.Want.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when got holds an
      // error to read.
      EXPECT_TRUE(got.has_value()) << c.Origin << ": " << got.error().message();
    } else {
      // Must be the fatal form: going on with an accepted origin would read an error that is not
      // there.
      ASSERT_FALSE(got.has_value()) << c.Origin;
      EXPECT_EQ(got.error().message(), c.Want) << c.Origin;
    }
  }
}

}  // namespace
}  // namespace tw::account
