// The shell completions and the manual page name exactly the grammar's
// command words, their sub-words and its other fixed values, so neither can
// drift from it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace tw::testing {
namespace {

// Each command word with the set of words that may follow it.
using wordSets = std::map<std::string, std::set<std::string>>;

wordSets grammarWords() {
  wordSets words;
  for (const auto& c : cli::commandWords())
    words[std::string(c.Word)] = {c.Subwords.begin(), c.Subwords.end()};
  return words;
}

// The commands the entry handles before the grammar: they come only first,
// never after "--profile PROFILE_ID".
const std::set<std::string> kFrontWords = {"login", "logout", "version", "help"};

// The fixed lists a completion script offers, by name: "commands", "front"
// (the front words and the options), each command word's sub-words,
// "platforms" (of "setup" and "device add") and "hours" (of "pause").
using listSets = std::map<std::string, std::set<std::string>>;

listSets grammarLists() {
  listSets lists;
  std::set<std::string>& platforms = lists["platforms"];
  platforms.insert(std::string(cli::kDefaultPlatform));
  for (const auto& c : cli::commandWords()) {
    lists["commands"].insert(std::string(c.Word));
    if (c.Subwords.empty()) continue;
    lists[std::string(c.Word)] = {c.Subwords.begin(), c.Subwords.end()};
    if (c.Word == "download") platforms.insert(c.Subwords.begin(), c.Subwords.end());
  }
  lists["front"] = kFrontWords;
  lists["front"].insert({"--profile", "--help", "--version"});
  for (int h = cli::kMinPauseHours; h <= cli::kMaxPauseHours; ++h)
    lists["hours"].insert(std::to_string(h));
  return lists;
}

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of a list as a script spells it: separated by spaces or commas,
// each perhaps in single quotes.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> words;
  std::string word;
  for (char c : list + " ") {
    if (c == ' ' || c == ',' || c == '\'') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// How a completion script writes its fixed lists, line by line. A header
// line opens a list (group 1 its name) and may hold the whole list (group 2);
// the entry lines below it add one word each (group 1), with its
// description (group 2) where the shell shows descriptions; a skipped line
// keeps the list open; any other line closes it. The hours are written as a
// range (groups 1 and 2, the first and last hour).
struct script {
  const char* Path;
  std::vector<const char*> Headers;
  const char* Entry;  // nullptr when the script has no entry lines
  const char* Skip;   // nullptr when none
  const char* Hours;
};

// Reads the fixed lists of a script; a list named twice, or a word named
// twice in one list, is a failure.
listSets scriptLists(const script& s, const std::string& text) {
  listSets lists;
  std::set<std::string> named;
  std::set<std::string>* open = nullptr;
  std::istringstream lines(text);
  auto add = [&](std::set<std::string>& list, const std::string& word) {
    EXPECT_TRUE(list.insert(word).second) << "named twice: " << word;
  };
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (s.Skip && open && std::regex_match(line, std::regex(s.Skip))) continue;
    if (s.Entry && open && std::regex_match(line, m, std::regex(s.Entry))) {
      add(*open, m[1]);
      continue;
    }
    open = nullptr;
    if (std::regex_match(line, m, std::regex(s.Hours))) {
      for (int h = std::stoi(m[1]); h <= std::stoi(m[2]); ++h) add(lists["hours"], std::to_string(h));
      continue;
    }
    for (const char* header : s.Headers) {
      if (!std::regex_match(line, m, std::regex(header))) continue;
      const std::string name = m[1];
      EXPECT_TRUE(named.insert(name).second) << "list named twice: " << name;
      open = &lists[name];
      if (m.size() > 2)
        for (const std::string& w : splitList(m[2])) add(*open, w);
      break;
    }
  }
  // An opened list that got no word is no list.
  std::erase_if(lists, [](const auto& list) { return list.second.empty(); });
  return lists;
}

// Every fixed value the grammar knows is offered, in the list it belongs
// to, and nothing else; zsh, fish and PowerShell describe each one.
TEST(Completion, ScriptsOfferTheGrammarValues) {
  const script scripts[] = {
      {"completions/tarnwick.bash",
       {R"(_tarnwick_(commands|front|platforms)='([^']*)')", R"(\s*([a-z-]+)\) echo '([^']*)' ;;)"},
       nullptr, nullptr, R"(_tarnwick_hours='(\d+) [\d ]* (\d+)')"},
      {"completions/_tarnwick", {R"(\s*([a-z-]+)\) reply=\()"}, R"(\s*'([^':]+):([^']+)')", nullptr,
       R"(\s*hours\) reply=\(\{(\d+)\.\.(\d+)\}\) ;;)"},
      {"completions/tarnwick.fish", {R"(\s*case ([a-z-]+))"}, R"(\s*(\S+) '([^']+)'( \\)?)",
       R"(\s*printf '%s\\t%s\\n' \\)", R"(\s*for h in \(seq (\d+) (\d+)\))"},
      {"completions/tarnwick.ps1", {R"(\s*'([a-z-]+)' = \[ordered\]@\{)"},
       R"(\s*'([^']+)' = '([^']+)')", nullptr, R"(\s*\$hours = (\d+)\.\.(\d+))"},
  };
  const listSets expected = grammarLists();
  for (const script& s : scripts) {
    SCOPED_TRACE(s.Path);
    const std::string text = readSource(s.Path);
    ASSERT_FALSE(text.empty()) << "cannot read " << s.Path;
    EXPECT_EQ(scriptLists(s, text), expected);
  }
  // The bash list of hours is spelled out: every hour once, in order.
  std::string hours;
  for (int h = cli::kMinPauseHours; h <= cli::kMaxPauseHours; ++h)
    hours += (hours.empty() ? "" : " ") + std::to_string(h);
  EXPECT_NE(readSource("completions/tarnwick.bash").find("_tarnwick_hours='" + hours + "'\n"),
            std::string::npos);
}

// The words of a manual page line with its macro, quotes, font changes and
// escaped hyphens taken away.
std::vector<std::string> manWords(std::string line) {
  line = std::regex_replace(line, std::regex(R"(^\.[A-Z]+\s*)"), "");
  line = std::regex_replace(line, std::regex(R"(\\f[A-Z])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"([\"\[\]])"), " ");
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The bold words of a macro line: every argument of .B, the odd-numbered
// ones of .BR and .BI, the even-numbered ones of .RB and .IB.
std::vector<std::string> boldWords(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex(R"(\.(B|BR|BI|RB|IB) (.*))"))) return {};
  std::vector<std::string> args;
  const std::regex arg(R"re("([^"]*)"|(\S+))re");
  const std::string rest = m[2];
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), arg); it != std::sregex_iterator();
       ++it)
    args.push_back((*it)[1].matched ? (*it)[1] : (*it)[2]);
  const std::string macro = m[1];
  const std::size_t first = macro == "RB" || macro == "IB" ? 1 : 0;
  const std::size_t step = macro == "B" ? 1 : 2;
  std::vector<std::string> words;
  for (std::size_t i = first; i < args.size(); i += step)
    for (const std::string& w : manWords(args[i])) words.push_back(w);
  return words;
}

// What the manual page says, section by section.
struct manualPage {
  std::vector<std::string> Sections;  // the .SH headings in order
  // COMMANDS: each entry's tag starts with the command word; a second word
  // in lower case is a sub-word.
  wordSets Commands;
  // COMMANDS, "Fixed values": each entry's tag starts with the word the
  // list belongs to; its values are the bold words below the tag.
  listSets Fixed;
  std::set<std::string> Options;      // the tags of OPTIONS
  std::set<std::string> Environment;  // the words of ENVIRONMENT's tags
};

manualPage readManualPage(const std::string& text) {
  manualPage page;
  std::istringstream lines(text);
  std::string section, subsection;
  std::set<std::string>* values = nullptr;  // the fixed list being read
  bool tagNext = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"re(\.SH "?([^"]*)"?)re"))) {
      section = m[1];
      subsection.clear();
      page.Sections.push_back(section);
      continue;
    }
    if (std::regex_match(line, m, std::regex(R"re(\.SS "?([^"]*)"?)re"))) {
      subsection = m[1];
      continue;
    }
    if (line == ".TP" || line == ".TQ") {
      tagNext = true;
      continue;
    }
    const std::vector<std::string> words = manWords(line);
    const bool tag = std::exchange(tagNext, false);
    if (section == "COMMANDS" && subsection.empty() && tag) {
      if (words.empty() || words[0].starts_with("-")) continue;
      std::set<std::string>& subwords = page.Commands[words[0]];
      if (words.size() >= 2 && std::regex_match(words[1], std::regex("[a-z-]+")))
        subwords.insert(words[1]);
    } else if (section == "COMMANDS" && subsection == "Fixed values") {
      if (tag) {
        const std::string name = words.empty()       ? ""
                                 : words[0] == "setup" ? "platforms"
                                 : words[0] == "pause" ? "hours"
                                                       : words[0];
        EXPECT_FALSE(page.Fixed.contains(name)) << "fixed list named twice: " << name;
        values = &page.Fixed[name];
      } else if (values) {
        for (const std::string& w : boldWords(line)) values->insert(w);
      }
    } else if (section == "OPTIONS" && tag && !words.empty()) {
      page.Options.insert(words[0]);
    } else if (section == "ENVIRONMENT" && tag) {
      for (std::string w : words) {
        std::erase(w, ',');
        page.Environment.insert(w);
      }
    }
  }
  return page;
}

// The manual page has the usual sections; COMMANDS names every command word
// and sub-word of the grammar and the front words, its fixed lists are the
// grammar's, and the options are under OPTIONS.
TEST(Completion, ManualPageNamesTheGrammarWords) {
  const std::string text = readSource("docs/tarnwick.1");
  ASSERT_FALSE(text.empty()) << "cannot read docs/tarnwick.1";
  const manualPage page = readManualPage(text);

  EXPECT_EQ(page.Sections,
            (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                                      "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES",
                                      "SEE ALSO"}));

  wordSets commands = grammarWords();
  // download's platforms are a value, PLATFORM, listed with the fixed values.
  commands["download"].clear();
  for (const auto& w : kFrontWords) commands[w] = {};
  EXPECT_EQ(page.Commands, commands);

  listSets fixed = grammarLists();
  fixed.erase("commands");
  fixed.erase("front");
  // The hours are given as a range.
  fixed["hours"] = {std::to_string(cli::kMinPauseHours),
                    std::to_string(cli::kMaxPauseHours)};
  EXPECT_EQ(page.Fixed, fixed);

  EXPECT_EQ(page.Options, (std::set<std::string>{"--profile", "--help", "--version"}));
  for (const char* variable : {"TARNWICK_TOKEN", "TARNWICK_URL", "TARNWICK_DEBUG", "HTTPS_PROXY",
                               "SSL_CERT_FILE", "SSL_CERT_DIR"})
    EXPECT_TRUE(page.Environment.contains(variable)) << variable;
}

}  // namespace
}  // namespace tw::testing
