/*
 * Pins the exact text that the JSON writer produces and the values and error messages that the
 * reader returns. The first tests call formatNumber, quote, compact, indented and sorted; the
 * later ones give text to parse and parseFirst. Many are tables walked by one loop, so a new case
 * is usually a new row. Reader tests often print the value with compact to compare it, so a change
 * in the writer can fail them as well. No test leaves state behind for another. The last two build
 * objects of tens of thousands of members or more, to keep reading linear.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tw::json {
namespace {

// The rows sit on both sides of each change of form. 0.000001 is the smallest power of ten written
// out, and 1e-7 takes an exponent; 123456789012345680000 has 21 digits and is written out, while
// 1e21 would need 22. 9007199254740993 is 2^53 + 1, which no double holds, so the compiler already
// rounds it to the even neighbour ending in 992.
TEST(JsonNumbers, EcmascriptForm) {
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.Value), c.Text) << c.Text;
}

// The control row gives its length, 3, because a string built from the literal alone would end at
// the NUL. The literal "a\xff" "b\xc3" is split because a hex escape takes as many hex digits as
// follow, and 'b' is one. An encoded surrogate half yields three replacements, one for each byte,
// and DEL passes through raw, since quote escapes only the controls below U+0020.
TEST(JsonWrite, StringEscapes) {
  const struct {
    std::string In;
    const char* Out;
  } cases[] = {
      {"plain / é", R"("plain / é")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<x>&", R"("\u003cx\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate half
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.In), c.Out) << c.Out;
}

// Printed output escapes DEL and the C1 controls as well, names and values
// alike, so that nothing from the service can act on a terminal; compact
// output (request bodies) keeps them as they are. Both read back the same.
TEST(JsonWrite, IndentedEscapesEveryControl) {
  jsonValue v = jsonValue::object();
  // Each piece tests one boundary: DEL is 0x7f, U+009B and U+0085 lie within the C1 range, U+00A0
  // is the first character past it and stays raw, and ESC is below 0x20, so both forms escape it.
  v["k\xc2\x9b"] = "del\x7f csi\xc2\x9b nel\xc2\x85 nbsp\xc2\xa0 esc\x1b";
  EXPECT_EQ(indented(v), "{\n  \"k\\u009b\": \"del\\u007f csi\\u009b nel\\u0085 nbsp\xc2\xa0 esc\\u001b\"\n}");
  EXPECT_EQ(compact(v), "{\"k\xc2\x9b\":\"del\x7f csi\xc2\x9b nel\xc2\x85 nbsp\xc2\xa0 esc\\u001b\"}");
  // Escaping changes only the spelling, so reading the printed text must give back an equal value,
  // key included.
  EXPECT_EQ(*parse(indented(v)), v);
}

TEST(JsonWrite, IndentedLayout) {
  auto v = parse(R"({"b":1,"a":"<x>","e":{},"f":[],"n":[1,{"z":null,"y":true}]})");
  ASSERT_TRUE(v);
  // sorted gets an lvalue here and so works on a copy; *v keeps its order for the compact check
  // below. Members are sorted at each level, so z and y swap inside the array, while array
  // elements stay where they are. Empty containers print on one line.
  EXPECT_EQ(indented(sorted(*v)),
            "{\n"
            "  \"a\": \"\\u003cx\\u003e\",\n"
            "  \"b\": 1,\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"n\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": true,\n"
            "      \"z\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // Without sorting, members come out in the order they were read: b, a, e, f, n.
  EXPECT_EQ(compact(*v), R"({"b":1,"a":"\u003cx\u003e","e":{},"f":[],"n":[1,{"z":null,"y":true}]})");
}

TEST(JsonWrite, SortsByBytes) {
  auto v = parse(R"({"é":1,"Z":2,"a":3,"_":4})");
  ASSERT_TRUE(v);
  // The order is that of the bytes, not of an alphabet: 'Z' is 0x5a, '_' 0x5f, 'a' 0x61, and 'é'
  // starts with 0xc3, after the whole of ASCII.
  EXPECT_EQ(compact(sorted(*v)), R"({"Z":2,"_":4,"a":3,"é":1})");
}

// Sorting a value taken over gives what sorting a copy gives, at any depth.
TEST(JsonWrite, SortsTakenValuesAlike) {
  for (const char* text : {R"({"b":[{"d":1,"c":[{"f":{},"e":[]}]}],"a":{"y":null,"x":"s"}})",
                           R"([{"b":1,"a":2},[{"d":3,"c":4}],5])", R"("plain")", "{}"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // This must come before the move below, which may leave *v without its contents.
    const std::string want = compact(sorted(*v));
    EXPECT_EQ(compact(sorted(std::move(*v))), want) << text;
  }
}

TEST(JsonRead, Values) {
  const struct {
    std::string In;
    // An empty Out marks a text that must fail to parse; no JSON value prints as nothing, so the
    // mark cannot be mistaken for a result.
    const char* Out;
  } cases[] = {
      {" {\"a\" : [1, 2.5e1, -0.5, true, false, null]} ", R"({"a":[1,25,-0.5,true,false,null]})"},
      {R"("\u00e9\ud83d\ude00\/")", "\"é😀/\""},
      // Lone surrogate escapes and invalid bytes read as U+FFFD.
      {R"("\ud800x")", "\"\uFFFDx\""},
      {R"("\udc00")", "\"\uFFFD\""},
      {R"("\ud800\u0041")", "\"\uFFFDA\""},
      {"\"\xff\xfe\"", "\"\uFFFD\uFFFD\""},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      // Too large for a double is an error, too small reads as zero,
      // whatever way the literal spells its magnitude.
      {"1e400000", ""},
      {"1e99999999999999999999999", ""},
      {"2" + std::string(308, '0') + "e-0", ""},
      {"-2" + std::string(308, '0') + "e-0", ""},
      {"1" + std::string(400, '0') + "e-91", ""},
      {"0.001e312", ""},
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"1e-99999999999999999999999", "0"},
      {"0." + std::string(323, '0') + "1", "0"},
      {"-0." + std::string(400, '0') + "9", "0"},
      {"0." + std::string(400, '0') + "1e+70", "0"},
      {"1" + std::string(400, '0') + "e-800", "0"},
      {"0." + std::string(400, '0') + "1e+400", "0.1"},
      {"0e99999999999999999999999", "0"},
      {"9007199254740993", "9007199254740992"},
  };
  // The long rows check that digits and exponent are weighed together. "2" with 308 zeros is
  // 2e308, above the largest double of about 1.8e308, though its exponent is only -0. "0." with
  // 400 zeros and then "1e+400" is 1e-401 times 1e400, an ordinary 0.1, though each half alone is
  // out of range. "0." with 323 zeros and a 1 is 1e-324, less than half the smallest double, so it
  // reads as zero.
  for (const auto& c : cases) {
    auto v = parse(c.In);
    // A row with a repeated key also passes here: {"a":1,"b":2,"a":3} prints b first, because a
    // takes the place of its last occurrence.
    if (*c.Out) {
      ASSERT_TRUE(v) << c.In << ": " << v.error().message();
      EXPECT_EQ(compact(*v), c.Out);
    } else {
      EXPECT_FALSE(v) << c.In;
    }
  }
}

// Each escape reads as the character it stands for; surrogate halves pair
// only as a high one followed by a low one, and each byte that does not
// start a valid sequence reads as U+FFFD.
TEST(JsonRead, Strings) {
  const struct {
    const char* In;
    // Want is spelled in bytes, so the check does not pass through the writer's escaping. In the
    // row of two high halves and a low one, the first stands alone and becomes U+FFFD, and the
    // other two pair into U+10000. In the last row the '(' after 0xc3 survives: only the byte that
    // starts no valid sequence is replaced.
    std::string Want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0041\u00e9\u20ac")", "aA\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\udfff\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"\"\xc3(\xed\xa0\x80\"", "\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.In);
    // The ASSERT forms leave the test at once, so the lines after them never read a value from a
    // failed parse.
    ASSERT_TRUE(v) << c.In << ": " << v.error().message();
    ASSERT_TRUE(v->is_string()) << c.In;
    EXPECT_EQ(v->get<std::string>(), c.Want) << c.In;
  }
}

TEST(JsonRead, NumbersAreDoublesUnlessExact) {
  auto generic = parse("12");
  ASSERT_TRUE(generic);
  EXPECT_TRUE(generic->is_number_float());
  auto exact = parse("12", {.ExactIntegers = true});
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->is_number_integer());
  // Even with ExactIntegers, a fraction or an exponent makes a number a double, whatever its
  // value. The two long texts are one past each end of the signed 64-bit range; they still parse,
  // but not as integers.
  const char* notIntegers[] = {"1.0", "1e3", "9223372036854775808", "-9223372036854775809"};
  for (const char* text : notIntegers) {
    auto v = parse(text, {.ExactIntegers = true});
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->is_number_integer()) << text;
  }
  // The lowest 64-bit integer has no positive counterpart of the same width, so reading the digits
  // first and negating afterwards would overflow. It must come through with its last digit intact.
  auto min = parse("-9223372036854775808", {.ExactIntegers = true});
  ASSERT_TRUE(min && min->is_number_integer());
  EXPECT_EQ(compact(*min), "-9223372036854775808");
}

TEST(JsonRead, Errors) {
  const struct {
    std::string In;
    // parse wants the text to be one value and nothing more, and words each early end the same
    // way.
    const char* Whole;  // parse
    // parseFirst tells a text with no value at all ("EOF") from one that breaks off inside a value
    // ("unexpected EOF"). It is nullptr where the fault lies after a complete first value: in "{}
    // x", and in "01", where 0 is already a whole number.
    const char* First;  // parseFirst
  } cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t", "unexpected end of JSON input", "EOF"},
      {"{\"a\":", "unexpected end of JSON input", "unexpected EOF"},
      {"[1,", "unexpected end of JSON input", "unexpected EOF"},
      {"[1", "unexpected end of JSON input", "unexpected EOF"},
      {"{\"a\":1", "unexpected end of JSON input", "unexpected EOF"},
      {"{\"a\":1,", "unexpected end of JSON input", "unexpected EOF"},
      {"\"abc", "unexpected end of JSON input", "unexpected EOF"},
      {R"("\)", "unexpected end of JSON input", "unexpected EOF"},
      {R"("\u12)", "unexpected end of JSON input", "unexpected EOF"},
      {R"("\ud83d\u12)", "unexpected end of JSON input", "unexpected EOF"},
      {"\"\xc3", "unexpected end of JSON input", "unexpected EOF"},  // a sequence cut off
      {"tru", "unexpected end of JSON input", "unexpected EOF"},
      {"<html>", "invalid character '<' looking for beginning of value",
       "invalid character '<' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value", nullptr},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value",
       "invalid character 'ï' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair",
       "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string",
       "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value",
       "invalid character ']' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\ud83d\uz")", "invalid character 'z' in \\u hexadecimal character escape",
       "invalid character 'z' in \\u hexadecimal character escape"},
      {"01", "invalid character '1' after top-level value", nullptr},
      {"-", "unexpected end of JSON input", "unexpected EOF"},
      {"-x", "invalid character 'x' in numeric literal", "invalid character 'x' in numeric literal"},
      {"1.", "unexpected end of JSON input", "unexpected EOF"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')",
       "invalid character '!' in literal null (expecting 'l')"},
  };
  // Messages quote the offending byte as a character, so the first byte of a byte order mark,
  // 0xef, shows as 'ï'. A faulty character is reported where it stands, and a text that merely
  // stops gets the end-of-input wording, even inside an escape or a UTF-8 sequence.
  for (const auto& c : cases) {
    auto whole = parse(c.In);
    ASSERT_FALSE(whole) << c.In;
    EXPECT_EQ(whole.error().message(), c.Whole) << c.In;
    if (c.First) {
      auto first = parseFirst(c.In);
      ASSERT_FALSE(first) << c.In;
      EXPECT_EQ(first.error().message(), c.First) << c.In;
    }
  }
  // The two ends also differ in kind, so a caller can tell them apart without comparing messages.
  EXPECT_TRUE(parseFirst("").error().is(errorKind::Eof));
  EXPECT_TRUE(parseFirst("{").error().is(errorKind::UnexpectedEof));
}

TEST(JsonRead, FirstValueIgnoresTheRest) {
  auto v = parseFirst("{\"a\":1} trailing <html>");
  ASSERT_TRUE(v);
  EXPECT_EQ(compact(*v), R"({"a":1})");
}

// The one wording of a value that does not fit where it goes, which every
// decoder of the program's records and replies uses.
TEST(JsonRead, UnmarshalErrors) {
  EXPECT_EQ(unmarshalError("number 1e999", "a 64-bit float").message(),
            "json: cannot unmarshal number 1e999 into a 64-bit float");
  // typeName supplies the word for the value's type, so this message names the type where the one
  // above names the literal.
  EXPECT_EQ(unmarshalError(typeName(jsonValue::array()), "an object").message(),
            "json: cannot unmarshal array into an object");
  // One row for each JSON type except array, the type wanted here. The member's name is quoted in
  // the message and the type is not.
  const struct {
    jsonValue V;
    const char* Want;
  } cases[] = {
      {jsonValue::object(), R"(json: cannot unmarshal object into "content" of type array)"},
      {jsonValue("x"), R"(json: cannot unmarshal string into "content" of type array)"},
      {jsonValue(1.5), R"(json: cannot unmarshal number into "content" of type array)"},
      {jsonValue(true), R"(json: cannot unmarshal bool into "content" of type array)"},
      {jsonValue(), R"(json: cannot unmarshal null into "content" of type array)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memberTypeError(c.V, "content", "array").message(), c.Want);
}

// A text may be held to a number of values, containers and members
// included, whatever its length.
TEST(JsonRead, MaxValues) {
  readOptions options;
  options.MaxValues = 4;
  EXPECT_TRUE(parse(R"({"a":[1,{}]})", options));  // object, array, 1, {}
  // Each text is over the limit in its own way: the first adds one scalar for five values, the
  // second has an outer array with four inside, and the third is five nested arrays around a
  // string, six in all. Keys do not count, or the accepted text above would hold five.
  for (const char* text : {R"({"a":[1,{},2]})", "[[],[],[],[]]", R"([[[[["x"]]]]])"}) {
    auto r = parse(text, options);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "json: more than 4 values") << text;
    EXPECT_TRUE(r.error().is(errorKind::TooManyValues)) << text;
  }
  EXPECT_TRUE(parse("[[],[],[],[],[]]"));  // no limit unless asked
}

TEST(JsonRead, NestingDepth) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // The limit is inclusive: 1000 open arrays are accepted and the next one fails.
  EXPECT_TRUE(parse(nested(1000)));
  auto deep = parse(nested(1001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: exceeded maximum nesting depth of 1000");
  std::string objects;
  // These objects are never closed, so the text also ends too early. Expecting the depth message
  // shows that the limit applies as each level opens, before the end of the text is reached.
  for (int i = 0; i < 1001; ++i) objects += "{\"a\":";
  EXPECT_EQ(parseFirst(objects).error().message(), "json: exceeded maximum nesting depth of 1000");
}

}  // namespace
}  // namespace tw::json

namespace tw::json {
namespace {

// A reply of many members reads, sorts and prints in linear time; a
// quadratic reader took tens of seconds on this input.
TEST(JsonRead, LargeObject) {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // k7 comes a second time, so the size stays 200000, and its later value replaces the number 7.
  text += ",\"k7\":\"again\"}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 200000u);
  EXPECT_EQ((*v)["k7"], "again");
  EXPECT_EQ(v->items().begin().key(), "k0");
  const jsonValue s = sorted(*v);
  EXPECT_EQ(s.items().begin().key(), "k0");
  // Keys sort as text, and k1 comes before k10 because it is a prefix of it; k0 has no longer
  // relatives, as the numbers carry no leading zeros.
  EXPECT_EQ(std::next(s.items().begin()).key(), "k1");
}

// An object that repeats one key among many others reads in linear time
// too (erasing the earlier member on each repeat made this quadratic); each
// key keeps its last value and the place of its last occurrence.
TEST(JsonRead, RepeatedKeys) {
  // r stands first and then again after each of the 60000 k keys, so it ends up behind k59999 with
  // the value 59999.
  std::string text = "{\"r\":\"first\"";
  for (int i = 0; i < 60000; ++i)
    text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",\"r\":" + std::to_string(i);
  text += ",\"k7\":\"again\",\"z\":null}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().message();
  // 60000 k keys, r and z make 60002. This has to be an ASSERT, since the fixed indexes below
  // reach 60001.
  ASSERT_EQ(v->size(), 60002u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : v->items()) keys.push_back(key);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[6], "k6");
  // k7 has moved to the end, so from here on each k key sits one place lower than its number: k8
  // at 7 and k59999 at 59998.
  EXPECT_EQ(keys[7], "k8");
  EXPECT_EQ(keys[59998], "k59999");
  EXPECT_EQ(keys[59999], "r");
  EXPECT_EQ(keys[60000], "k7");
  EXPECT_EQ(keys[60001], "z");
  EXPECT_EQ((*v)["r"], 59999.0);
  EXPECT_EQ((*v)["k7"], "again");
}

}  // namespace
}  // namespace tw::json
