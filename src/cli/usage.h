// The fixed texts of the version and help requests.
#pragma once

#include <string_view>

namespace tw::cli {

// TARNWICK_VERSION is a macro this header does not define, so it must be set, as a string literal,
// before the header is included; without it nothing that includes the header compiles. The version
// request prints this text after "tarnwick " and adds the line feed itself, so the macro should
// hold the bare version with no program name and no line end.
inline constexpr std::string_view kVersion = TARNWICK_VERSION;

// The usage text, without a final line feed.
inline constexpr std::string_view kUsage =
    "tarnwick login | logout | tools | status | pause [HOURS: 1-23] | resume\n"
    "tarnwick profiles | profile create NAME | profile clone SOURCE_ID NAME | profile remove ID\n"
    "tarnwick --profile PROFILE_ID COMMAND [ARGS]\n"
    "tarnwick countries list | countries set US,CA | countries clear\n"
    "tarnwick parental apply | activity [DEVICE_IDS]\n"
    "tarnwick topic preview QUERY | enable TOPIC_ID | disable TOPIC_ID\n"
    "tarnwick allow DOMAIN | block DOMAIN | rules | remove-rule RULE_ID\n"
    "tarnwick devices | device add LABEL [PLATFORM [PROFILE_IDS]] | setup PLATFORM [DEVICE_ID]\n"
    "tarnwick device assign ID PROFILE_IDS | device group ID GROUP | device remove ID\n"
    "tarnwick explain DOMAIN | test start | test check NONCE\n"
    "tarnwick download mac|iphone|ipad|windows|linux OUTPUT_FILE [DEVICE_ID]\n"
    "tarnwick call TOOL '{\"argument\":\"value\"}'\n"
    "\n"
    "Set TARNWICK_TOKEN for an API key or use browser sign-in with login.\n"
    "Output is JSON. Device setup returns instructions; it does not change your OS.";

}  // namespace tw::cli
