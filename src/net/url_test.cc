/*
 * Checks text::quote and the functions of url.h against fixed expectations, mostly as tables whose
 * rows a loop feeds to one function. The messages expected from parse embed its input in quoted
 * form, so a change in quoting shows in the quoting rows and in the parse error rows. Accepted
 * URLs are compared part by part through expectSameParts, and IPv6 bytes become text through hex.
 * The tests share no state and can run alone or in any order.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "text/quote.h"

namespace tw::url {
namespace {

// Want is mostly a raw literal, where a backslash is a plain character. The rows with printable
// non-ASCII text use ordinary literals, because a raw one would keep \xc3 as four characters
// instead of one byte.
TEST(QuoteTest, Renders) {
  struct testCase {
    std::string_view In;
    std::string_view Want;
  };
  const testCase cases[] = {
      {"", R"("")"},
      {"https://api.example", R"("https://api.example")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {" ~", R"(" ~")"},
      // Invalid UTF-8: each offending byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},           // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate half
      // Printable non-ASCII stays as it is, U+FFFD written validly too.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xc2\xa1", "\"caf\xc3\xa9 \xe6\x97\xa5 \xc2\xa1\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Characters that do not print.
      {"\xc2\x85", R"("\u0085")"},          // C1 control
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space
      {"\xc2\xad", R"("\u00ad")"},          // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},      // zero width space
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},      // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},      // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},      // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},      // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.In), c.Want) << c.Want;
}

// parsedURL declares no equality operator, so the parts are compared one by one and a single call
// reports every part that differs. A field added to parsedURL needs a line here, or the Parts
// table passes whatever parse puts in it.
void expectSameParts(const parsedURL& got, const parsedURL& want) {
  EXPECT_EQ(got.Scheme, want.Scheme);
  EXPECT_EQ(got.Opaque, want.Opaque);
  EXPECT_EQ(got.HasUserinfo, want.HasUserinfo);
  EXPECT_EQ(got.Userinfo, want.Userinfo);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.RawQuery, want.RawQuery);
  EXPECT_EQ(got.ForceQuery, want.ForceQuery);
  EXPECT_EQ(got.Fragment, want.Fragment);
  EXPECT_EQ(got.HasFragment, want.HasFragment);
}

TEST(UrlParseTest, Parts) {
  struct testCase {
    std::string_view In;
    parsedURL Want;
  };
  // Starts from a default parsedURL, so a part that a row does not set is expected to be empty or
  // false.
  const auto make = [](auto fill) {
    parsedURL u;
    fill(u);
    return u;
  };
  const testCase cases[] = {
      {"", {}},
      {"HTTPS://API.Example:8443",
       make([](parsedURL& u) { u.Scheme = "HTTPS", u.Host = "API.Example:8443"; })},
      {"https://x:", make([](parsedURL& u) { u.Scheme = "https", u.Host = "x:"; })},
      {"https://u:p%40ss@x/a%20b?q=1+2#f%21",
       make([](parsedURL& u) {
         // Decoding differs by part: "/a%20b" becomes "/a b" and "f%21" becomes "f!", but "p%40ss"
         // and "q=1+2" stay as written, so code that reads Userinfo or RawQuery has to decode them
         // itself.
         u.Scheme = "https", u.HasUserinfo = true, u.Userinfo = "u:p%40ss", u.Host = "x";
         u.Path = "/a b", u.RawQuery = "q=1+2", u.Fragment = "f!", u.HasFragment = true;
       })},
      {"https://@x", make([](parsedURL& u) { u.Scheme = "https", u.HasUserinfo = true, u.Host = "x"; })},
      {"https://a@b@x", make([](parsedURL& u) {
         u.Scheme = "https", u.HasUserinfo = true, u.Userinfo = "a@b", u.Host = "x";
       })},
      {"http://[::1]", make([](parsedURL& u) { u.Scheme = "http", u.Host = "[::1]"; })},
      {"http://[::1]:8080/", make([](parsedURL& u) { u.Scheme = "http", u.Host = "[::1]:8080", u.Path = "/"; })},
      {"http://[fe80::1%25lo0]:80",
       make([](parsedURL& u) { u.Scheme = "http", u.Host = "[fe80::1%lo0]:80"; })},
      {"http://[fe80::1%25en%200]", make([](parsedURL& u) { u.Scheme = "http", u.Host = "[fe80::1%en 0]"; })},
      {"http://caf%C3%A9.example", make([](parsedURL& u) { u.Scheme = "http", u.Host = "caf\xc3\xa9.example"; })},
      // Without "//" there is no host: the rest after the scheme is opaque.
      {"localhost:8080", make([](parsedURL& u) { u.Scheme = "localhost", u.Opaque = "8080"; })},
      {"mailto:a@b#top", make([](parsedURL& u) {
         u.Scheme = "mailto", u.Opaque = "a@b", u.Fragment = "top", u.HasFragment = true;
       })},
      {"example.com", make([](parsedURL& u) { u.Path = "example.com"; })},
      {"//host/p", make([](parsedURL& u) { u.Host = "host", u.Path = "/p"; })},
      {"///x", make([](parsedURL& u) { u.Path = "///x"; })},
      {"https:///x", make([](parsedURL& u) { u.Scheme = "https", u.Path = "/x"; })},
      // Bare markers and where the query starts.
      {"https://x?", make([](parsedURL& u) { u.Scheme = "https", u.Host = "x", u.ForceQuery = true; })},
      {"https://x?a?", make([](parsedURL& u) { u.Scheme = "https", u.Host = "x", u.RawQuery = "a?"; })},
      {"https://x#", make([](parsedURL& u) { u.Scheme = "https", u.Host = "x", u.HasFragment = true; })},
      {"https://x?#a#b", make([](parsedURL& u) {
         u.Scheme = "https", u.Host = "x", u.ForceQuery = true, u.Fragment = "a#b", u.HasFragment = true;
       })},
      {"https://x#a?b", make([](parsedURL& u) {
         u.Scheme = "https", u.Host = "x", u.Fragment = "a?b", u.HasFragment = true;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    auto got = parse(c.In);
    // Reading *got needs a value, so a refusal ends the whole test here and later rows do not run.
    // A wrong part only records a failure and the loop goes on.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expectSameParts(*got, c.Want);
  }
}

TEST(UrlParseTest, Errors) {
  struct testCase {
    std::string_view In;
    // Empty for a row that must parse. It cannot be mistaken for an error text, as those all begin
    // with "parse".
    std::string_view Want;
  };
  // With two colons in an unbracketed host, the message quotes the text from the first colon up to
  // the second: "host:80:" gives ":80" and "::1" gives ":". A bad escape is quoted with at most
  // three characters, fewer at the end of the text: "%zz", "%4", "%". In a host "%41" is refused
  // although it is well formed, while the Parts table accepts "%C3%A9" there.
  const testCase cases[] = {
      {"https://x\n", R"(parse "https://x\n": invalid control character in URL)"},
      {"https://x#a\tb", R"(parse "https://x#a\tb": invalid control character in URL)"},
      {"\x7f", R"(parse "\x7f": invalid control character in URL)"},
      {std::string_view("http://x/\0", 10), R"(parse "http://x/\x00": invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"127.0.0.1:8080", R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
      {"a/b:c", ""},  // the colon is not in the first segment: parses
      {"http://host:x", R"(parse "http://host:x": invalid port ":x" after host)"},
      {"http://host:80:80", R"(parse "http://host:80:80": invalid port ":80" after host)"},
      {"http://host:80:", R"(parse "http://host:80:": invalid port ":80" after host)"},
      {"http://::1", R"(parse "http://::1": invalid port ":" after host)"},
      {"http://fe80::1:80", ""},  // three colons or more: left to the caller
      {"http://[::1]:x", R"(parse "http://[::1]:x": invalid port ":x" after host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1/x]", R"(parse "http://[::1/x]": missing ']' in host)"},
      {"http://local host", R"(parse "http://local host": invalid character " " in host name)"},
      {"http://a\xff b", R"(parse "http://a\xff b": invalid character " " in host name)"},
      {"http://a{b}", R"(parse "http://a{b}": invalid character "{" in host name)"},
      {"http://[127.0.0.1]", R"(parse "http://[127.0.0.1]": invalid IPv6 literal "[127.0.0.1]" in host)"},
      {"http://[]:80", R"(parse "http://[]:80": invalid IPv6 literal "[]" in host)"},
      {"http://[localhost]", R"(parse "http://[localhost]": invalid IPv6 literal "[localhost]" in host)"},
      {"http://[fe80::1%25]", R"(parse "http://[fe80::1%25]": invalid IPv6 literal "[fe80::1%25]" in host)"},
      {"http://[fe80::1%25a%2Fb]", R"(parse "http://[fe80::1%25a%2Fb]": invalid URL escape "%2F")"},
      {"http://ex%41mple", R"(parse "http://ex%41mple": invalid URL escape "%41")"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/a%", R"(parse "http://x/a%": invalid URL escape "%")"},
      {"http://x#%zz", R"(parse "http://x#%zz": invalid URL escape "%zz")"},
      {"http://x/%zz#%g0", R"(parse "http://x/%zz#%g0": invalid URL escape "%zz")"},  // path first
      {"mailto:a#%g0", R"(parse "mailto:a#%g0": invalid URL escape "%g0")"},
      {"http://u%zz@x", R"(parse "http://u%zz@x": invalid URL escape "%zz")"},
      {"http://a b@x", R"(parse "http://a b@x": invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.In);
    // A row that parses has no message to compare, so it must leave the iteration before the
    // checks below.
    if (c.Want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.In;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.In;
    EXPECT_EQ(got.error().message(), c.Want);
  }
}

TEST(UrlHostnameTest, StripsPortAndBrackets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"example.com", "example.com"}, {"example.com:8080", "example.com"},
      {"example.com:", "example.com"}, {"[::1]", "::1"},
      {"[::1]:9", "::1"},             {"[::1]:", "::1"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0"}, {"127.0.0.1:x", "127.0.0.1:x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostname(in), want) << in;
}

std::string hex(const std::array<std::uint8_t, 16>& b) {
  std::string out;
  char buf[3];
  for (auto v : b) {
    // The padding keeps two digits per byte, so 1 becomes "01" and 16 bytes always give 32 digits.
    // Two digits and the terminator exactly fill buf.
    std::snprintf(buf, sizeof buf, "%02x", v);
    out += buf;
  }
  return out;
}

TEST(UrlIPTest, ParseIPv6) {
  // Expected bytes in hex, or empty when the text is refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"fe80::1", "fe800000000000000000000000000001"},
      {"2001:DB8:0:0:8:800:200C:417A", "20010db80000000000080800200c417a"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {"1::2:3", "00010000000000000000000000020003"},
      {"", ""}, {":", ""}, {":::", ""}, {"1:::2", ""}, {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""}, {"1:2:3:4:5:6:7::8", ""}, {"1:2:3:4:5:6:7:8::", ""},
      {"1:2:3:4:5:6:7", ""}, {"12345::", ""}, {"g::", ""}, {"::1:", ""}, {":1::", ""},
      {"1:2:3:4:5:1.2.3.4", ""}, {"1:2:3:4:5:6:7:1.2.3.4", ""}, {"::1.2.3.4:5", ""},
      {"::1.2.3", ""}, {"::01.2.3.4", ""}, {"::1%lo0", ""}, {"[::1]", ""}, {" ::1", ""},
  };
  for (const auto& [in, want] : cases) {
    const auto got = parseIPv6(in);
    // A refusal maps to the empty text. No accepted address can look like one, since hex returns
    // 32 digits even for "::".
    EXPECT_EQ(got ? hex(*got) : "", want) << in;
  }
}

TEST(UrlIPTest, ParseIPv4) {
  const auto ip = parseIPv4("192.168.0.255");
  ASSERT_TRUE(ip.has_value());
  // The parentheses around the array are needed: the macro would otherwise take the commas within
  // the braces as separators between its arguments.
  EXPECT_EQ(*ip, (std::array<std::uint8_t, 4>{192, 168, 0, 255}));
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "01.2.3.4",
                               "1.2.3.256", "1.2.3.1000", "1.2.3.-1", "1.2.3.4 ", "0x1.2.3.4",
                               "16909060", "1.2.3.4%lo0"})
    EXPECT_FALSE(parseIPv4(bad).has_value()) << bad;
}

TEST(UrlIPTest, LoopbackLiteral) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true}, {"127.0.0.0", true}, {"127.255.255.255", true},
      {"::1", true}, {"0:0:0:0:0:0:0:1", true}, {"::0:1", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true}, {"::0.0.0.1", true},
      {"::ffff:127.0.0.1", true}, {"::FFFF:127.9.8.7", true}, {"::ffff:7f00:1", true},
      {"0:0:0:0:0:ffff:7f00:0001", true},
      // Leading zeros, out of range, wrong number of parts.
      {"127.0.0.01", false}, {"127.00.0.1", false}, {"0127.0.0.1", false}, {"256.0.0.1", false},
      {"127.0.0.256", false}, {"127.0.0", false}, {"127.1", false}, {"127.0.0.1.5", false},
      {"127..0.1", false}, {"127.0.0.1.", false}, {" 127.0.0.1", false}, {"2130706433", false},
      {"0x7f.0.0.1", false},
      // Other addresses.
      {"10.0.0.2", false}, {"0.0.0.0", false}, {"128.0.0.1", false}, {"126.255.255.255", false},
      {"::", false}, {"::2", false}, {"1::1", false}, {"::1:0", false}, {"::127.0.0.1", false},
      {"::ffff:128.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::fffe:127.0.0.1", false},
      {"::ffff:127.0.0.01", false}, {"1:2:3:4:5:6:7:8:1", false},
      // Zones, names and bracketed text are not addresses here.
      {"::1%lo0", false}, {"::1%", false}, {"127.0.0.1%lo0", false}, {"[::1]", false},
      {"localhost", false}, {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isLoopbackLiteral(in), want) << in;
}

// A key with one empty value still writes "e=", while a key with an empty list writes nothing. The
// order in which a row lists its keys does not matter, because formValues is a sorted map.
TEST(UrlFormTest, Encode) {
  struct testCase {
    formValues Form;
    std::string_view Want;
  };
  const testCase cases[] = {
      {{}, ""},
      {{{"scope", {"settings:read settings:write"}}}, "scope=settings%3Aread+settings%3Awrite"},
      // Keys ascend by bytes: upper case before lower case.
      {{{"b", {"2"}}, {"a", {"1"}}, {"B", {"3"}}}, "B=3&a=1&b=2"},
      {{{"k", {"-_.~", "*/", "+&=%?#"}}}, "k=-_.~&k=%2A%2F&k=%2B%26%3D%25%3F%23"},
      {{{"caf\xc3\xa9", {"\x01\xff"}}}, "caf%C3%A9=%01%FF"},
      {{{"e", {""}}, {"none", {}}}, "e="},
      {{{"resource", {"https://api.example"}},
        {"refresh_token", {"r"}},
        {"grant_type", {"refresh_token"}},
        {"client_id", {"c 1"}}},
       "client_id=c+1&grant_type=refresh_token&refresh_token=r&resource=https%3A%2F%2Fapi.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeForm(c.Form), c.Want);
}

// In "x%2By+z" only the written "+" becomes a space; the one decoded from "%2B" must survive, so
// replacing "+" after decoding would be wrong. A pair splits at its first "=", which makes the
// value of "a==b" read "=b".
TEST(UrlFormTest, ParseQuery) {
  struct testCase {
    std::string_view In;
    formValues Want;
  };
  const testCase cases[] = {
      {"", {}},
      {"code=abc&state=x%2By+z", {{"code", {"abc"}}, {"state", {"x+y z"}}}},
      {"iss=https%3A%2F%2Fapi.example", {{"iss", {"https://api.example"}}}},
      {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}},
      {"=v&a==b", {{"", {"v"}}, {"a", {"=b"}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"a=%41%62", {{"a", {"Ab"}}}},
      // Pairs with ";" or a malformed escape are skipped, the rest kept.
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
      {"a=%zz&b=%4&c%=1&d=ok", {{"d", {"ok"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseQuery(c.In), c.Want) << c.In;

  // What encodeForm writes reads back the same.
  const formValues form{{"scope", {"settings:read settings:write"}}, {"x", {"a&b=c%d+e", "\xc3\xa9"}}};
  // Holds because both keys have values; a key with an empty list would be lost in the encoded
  // text. The "&" and "=" inside the value travel as "%26" and "%3D", so they do not split the
  // pair.
  EXPECT_EQ(parseQuery(encodeForm(form)), form);

  // An empty value and an absent key both read as the empty text, so a caller that must tell them
  // apart has to look in the map.
  const formValues q = parseQuery("code=&state=s1&state=s2");
  EXPECT_EQ(firstValue(q, "state"), "s1");
  EXPECT_EQ(firstValue(q, "code"), "");
  EXPECT_EQ(firstValue(q, "error"), "");
}

// The reading that never fails (the trace's, to find secret keys): escapes
// as parseQuery decodes them, a malformed one kept as written.
TEST(UrlFormTest, QueryUnescapeLenient) {
  // After a "%" that is kept, reading goes on at the very next character: in "%%41" the first "%"
  // stays and "%41" still decodes, giving "%A". The output is not decoded again, so "%2%41" ends
  // as "%2A" and not "*".
  const struct {
    std::string_view In, Want;
  } cases[] = {
      {"", ""},
      {"access_token", "access_token"},
      {"access%5Ftoken", "access_token"},
      {"st%61te+x%2By", "state x+y"},
      {"%41%62%2b", "Ab+"},
      {"%", "%"},
      {"a%4", "a%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"%2%41", "%2A"},
      {"pass%77ord%zz", "password%zz"},
      {"%C3%A9%00", std::string_view("\xc3\xa9\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(queryUnescapeLenient(c.In), c.Want) << c.In;
}

}  // namespace
}  // namespace tw::url
