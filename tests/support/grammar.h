// The grammar's rows that name a tool: the words a user types, the tool the
// service is asked for and its arguments. The grammar's unit tests check
// each row against command(); the tests that run the program check that
// each row reaches a service as that tool call.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tw::testing {

// One case of the table: the words go in, and Tool with Arguments is the call expected to come
// out. The expectation is text, so key order, spacing and escapes all count when it is compared as
// a string.
struct grammarRow {
  // The command line already split into arguments, one element for each. An element may be empty
  // or hold spaces: {"countries", "set", "us, ca"} is three words, and the space in the third
  // reappears in the expected " CA". Joining the words and splitting them again would lose such
  // cases.
  std::vector<std::string> Words;
  // Not unique to a row, nor to a command: {"tools"} and {"call", "tools", "{}"} expect the same
  // Tool and Arguments, so a failure has to be traced by its Words.
  std::string Tool;
  std::string Arguments;  // as json::compact writes them, keys sorted; "null" for none
};

// Shown in test listings as the row's words, each in brackets.
inline void PrintTo(const grammarRow& row, std::ostream* os) {
  // The brackets keep empty words and word borders visible: {"profile", "create", "Kids", "",
  // "room"} prints as [profile][create][Kids][][room]. GoogleTest finds PrintTo by
  // argument-dependent lookup, so it has to stay in the namespace of grammarRow.
  for (const auto& word : row.Words) *os << '[' << word << ']';
}

// Neighbouring rows often differ in one detail, to pin a border of a rule. Lists split at commas
// without trimming or dropping empty parts: "a,,b," expects four entries. "dev_42" after setup is
// a device_id, while "Dev_42" is a label; test check takes "kitchen" as a device_id too. A
// profile_id inside call's own JSON wins over --profile, and a null argument stays null. Keep both
// rows of such a pair when changing one.
inline const std::vector<grammarRow> kGrammarRows = {
    {{"tools"}, "tools", "{}"},
    {{"status"}, "get_profile", "{}"},
    {{"pause"}, "update_profile", R"({"paused":true})"},
    {{"pause", "5"}, "update_profile", R"({"pause_hours":5})"},
    {{"resume"}, "update_profile", R"({"paused":false})"},
    {{"profiles"}, "list_profiles", "{}"},
    {{"profile", "create", "Kids"}, "create_profile", R"({"name":"Kids"})"},
    {{"profile", "create", "Kids", "", "room"}, "create_profile", R"({"name":"Kids  room"})"},
    {{"profile", "clone", "p1", "New", "one"}, "clone_profile", R"({"id":"p1","name":"New one"})"},
    {{"profile", "remove", "p1"}, "delete_profile", R"({"id":"p1"})"},
    {{"countries", "list"}, "get_country_rules", "{}"},
    {{"countries", "set", "us,ca"}, "set_country_rules", R"({"blocked_countries":["US","CA"]})"},
    {{"countries", "set", "us, ca"}, "set_country_rules", R"({"blocked_countries":["US"," CA"]})"},
    {{"countries", "set", "a,,b,"}, "set_country_rules", R"({"blocked_countries":["A","","B",""]})"},
    {{"countries", "set", "é,ß,ǆ"}, "set_country_rules", R"({"blocked_countries":["É","ß","Ǆ"]})"},
    {{"countries", "clear"}, "set_country_rules", R"({"blocked_countries":[]})"},
    {{"parental", "apply"}, "apply_parental_preset", "{}"},
    {{"activity"}, "get_activity_summary", "{}"},
    {{"activity", "d1,d2"}, "get_activity_summary", R"({"device_ids":"d1,d2"})"},
    {{"topic", "preview", "safe", "search"}, "preview_topic", R"({"query":"safe search"})"},
    {{"topic", "enable", "t1"}, "set_topic_enabled", R"({"enabled":true,"topic_id":"t1"})"},
    {{"topic", "disable", "t1"}, "set_topic_enabled", R"({"enabled":false,"topic_id":"t1"})"},
    {{"allow", "example.com"}, "add_rule", R"({"domain":"example.com","kind":"allow"})"},
    {{"block", "example.com"}, "add_rule", R"({"domain":"example.com","kind":"block"})"},
    {{"rules"}, "list_rules", "{}"},
    {{"remove-rule", "r1"}, "remove_rule", R"({"id":"r1"})"},
    {{"devices"}, "list_devices", "{}"},
    {{"device", "add", "Kid"}, "register_device", R"({"label":"Kid","platform":"generic"})"},
    {{"device", "add", "Kid", "windows"}, "register_device", R"({"label":"Kid","platform":"windows"})"},
    {{"device", "add", "Kid", "windows", "p1,p2"}, "register_device",
     R"({"label":"Kid","platform":"windows","profile_ids":["p1","p2"]})"},
    {{"device", "assign", "d1", "p1,p2"}, "update_device", R"({"id":"d1","profile_ids":["p1","p2"]})"},
    {{"device", "assign", "d1", ""}, "update_device", R"({"id":"d1","profile_ids":[""]})"},
    {{"device", "group", "d1", "kids"}, "update_device", R"({"group":"kids","id":"d1"})"},
    {{"device", "remove", "d1"}, "remove_device", R"({"id":"d1"})"},
    {{"setup", "windows"}, "get_setup", R"({"platform":"windows"})"},
    {{"setup", "windows", "dev_42"}, "get_setup", R"({"device_id":"dev_42","platform":"windows"})"},
    {{"setup", "windows", "Dev_42"}, "get_setup", R"({"label":"Dev_42","platform":"windows"})"},
    {{"setup", "windows", "kitchen"}, "get_setup", R"({"label":"kitchen","platform":"windows"})"},
    {{"setup", "windows", "dev_"}, "get_setup", R"({"device_id":"dev_","platform":"windows"})"},
    {{"setup", "windows", ""}, "get_setup", R"({"label":"","platform":"windows"})"},
    {{"explain", "example.com"}, "explain_domain", R"({"domain":"example.com"})"},
    {{"test", "start"}, "start_setup_test", "{}"},
    {{"test", "check", "N1"}, "check_setup_test", R"({"nonce":"N1"})"},
    {{"test", "check", "N1", "dev_3"}, "check_setup_test", R"({"device_id":"dev_3","nonce":"N1"})"},
    {{"test", "check", "N1", "kitchen"}, "check_setup_test", R"({"device_id":"kitchen","nonce":"N1"})"},
    {{"download", "mac", "out.mobileconfig"}, "get_apple_profile", "{}"},
    {{"download", "iphone", "o"}, "get_apple_profile", "{}"},
    {{"download", "ipad", "o", "kid"}, "get_apple_profile", R"({"label":"kid"})"},
    {{"download", "apple", "out.mobileconfig", "dev_7"}, "get_apple_profile", R"({"device_id":"dev_7"})"},
    {{"download", "linux", "out.conf"}, "get_setup", R"({"platform":"linux"})"},
    {{"download", "windows", "s.ps1", "dev_1"}, "get_setup", R"({"device_id":"dev_1","platform":"windows"})"},
    {{"call", "t", R"({"a":1,"b":[true,null]})"}, "t", R"({"a":1,"b":[true,null]})"},
    {{"call", "t", " {} "}, "t", "{}"},
    {{"call", "t", "null"}, "t", "null"},
    {{"call", "tools", "{}"}, "tools", "{}"},

    {{"--profile", "P", "status"}, "get_profile", R"({"profile_id":"P"})"},
    {{"--profile", "", "status"}, "get_profile", R"({"profile_id":""})"},
    {{"--profile", "P", "tools"}, "tools", R"({"profile_id":"P"})"},
    {{"--profile", "A", "call", "t", R"({"profile_id":"B"})"}, "t", R"({"profile_id":"B"})"},
    {{"--profile", "A", "call", "t", R"({"x":1})"}, "t", R"({"profile_id":"A","x":1})"},
    {{"--profile", "A", "call", "t", "null"}, "t", "null"},
    {{"--profile", "A", "pause", "3"}, "update_profile", R"({"pause_hours":3,"profile_id":"A"})"},
    {{"call", "custom_tool", R"({"z":[1.5,"<&>"],"a":{"y":true,"x":null}})"}, "custom_tool",
     R"({"a":{"x":null,"y":true},"z":[1.5,"\u003c\u0026\u003e"]})"},
};

}  // namespace tw::testing
