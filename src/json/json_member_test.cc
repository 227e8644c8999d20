/*
 * Checks member lookup on parsed objects and on other kinds of value, then that members appended
 * without a lookup can be written, found and sorted.
 */
#include "json/json_member.h"

#include <gtest/gtest.h>

namespace tw::json {
namespace {

TEST(JsonMember, MemberOf) {
  const auto object = parse(R"({"a":1,"n":null,"":"empty"})");
  ASSERT_TRUE(object);
  ASSERT_NE(memberOf(*object, "a"), nullptr);
  EXPECT_EQ(*memberOf(*object, "a"), 1);
  // A member holding null is there; an absent one is not.
  ASSERT_NE(memberOf(*object, "n"), nullptr);
  EXPECT_TRUE(memberOf(*object, "n")->is_null());
  EXPECT_EQ(*memberOf(*object, ""), "empty");
  EXPECT_EQ(memberOf(*object, "b"), nullptr);
  // Keys compare byte for byte, so case counts.
  EXPECT_EQ(memberOf(*object, "A"), nullptr);
  // Other values have no members, whatever they hold.
  for (const char* text : {"null", "[\"a\"]", "\"a\"", "1"}) {
    const auto other = parse(text);
    ASSERT_TRUE(other) << text;
    EXPECT_EQ(memberOf(*other, "a"), nullptr) << text;
  }
}

TEST(JsonMember, AppendNewKeepsOrderAndReadsBack) {
  jsonValue object = jsonValue::object();
  // "b" goes in before "a", so insertion order and key order give different texts below.
  appendNew(object, "b", 1);
  appendNew(object, "a", "x");
  appendNew(object, "", nullptr);
  EXPECT_EQ(compact(object), R"({"b":1,"a":"x","":null})");
  ASSERT_NE(memberOf(object, "a"), nullptr);
  EXPECT_EQ(*memberOf(object, "a"), "x");
  // The empty key sorts before any other; object is moved from here, so this check comes last.
  EXPECT_EQ(compact(sorted(std::move(object))), R"({"":null,"a":"x","b":1})");
}

}  // namespace
}  // namespace tw::json
