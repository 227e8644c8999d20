// The shell completions and the manual page name exactly the grammar's
// command words and their sub-words, so neither can drift from it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/command.h"

namespace tw::testing {
namespace {

// Each command word with the set of words that may follow it.
using Words = std::map<std::string, std::set<std::string>>;

Words grammarWords() {
  Words words;
  for (const auto& c : frontend::commandWords())
    words[std::string(c.word)] = {c.subwords.begin(), c.subwords.end()};
  return words;
}

// The commands the entry handles before the grammar: they come only first,
// never after "--profile PROFILE_ID".
const std::set<std::string> kFrontWords = {"login", "logout", "version", "help"};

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

struct Script {
  const char* path;
  // The one list of command words: its first group is the list.
  const char* commands;
  // The one list of words offered only first (the front words and the
  // options): its first group is the list.
  const char* front;
  // The sub-word lists: group 1 is the command word, group 2 the list.
  const char* subwords;
};

TEST(Completion, ScriptsNameTheGrammarWords) {
  const Script scripts[] = {
      {"completions/tarnwick.bash", R"(_tarnwick_words='([^']*)')", R"(_tarnwick_front='([^']*)')",
       R"(\n\s*([a-z-]+)\) echo '([^']*)' ;;)"},
      {"completions/_tarnwick", R"(\n\s*commands=\(([^)]*)\))", R"(\n\s*front=\(([^)]*)\))",
       R"(\n\s*([a-z-]+)\) subwords=\(([^)]*)\) ;;)"},
      {"completions/tarnwick.fish", R"(-n __tarnwick_at_command -a '([^']*)')",
       R"(-n 'test \(count \(commandline -opc\)\) -eq 1' -a '([^']*)')",
       R"(-n '__tarnwick_after ([a-z-]+)' -a '([^']*)')"},
      {"completions/tarnwick.ps1", R"(\$commands = @\(([^)]*)\))", R"(\$options = @\(([^)]+)\))",
       R"('([a-z-]+)' = @\(([^)]*)\))"},
  };
  const Words expected = grammarWords();
  for (const Script& s : scripts) {
    SCOPED_TRACE(s.path);
    const std::string text = readSource(s.path);
    ASSERT_FALSE(text.empty()) << "cannot read " << s.path;

    std::smatch list;
    ASSERT_TRUE(std::regex_search(text, list, std::regex(s.commands)));
    EXPECT_FALSE(std::regex_search(list.suffix().str(), std::regex(s.commands)))
        << "more than one list of command words";
    Words found;
    for (const std::string& w : splitList(list[1])) {
      EXPECT_FALSE(found.contains(w)) << "named twice: " << w;
      found[w];
    }
    const std::regex sub(s.subwords);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sub);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(found.contains((*it)[1])) << "sub-words of an unlisted word: " << (*it)[1];
      std::set<std::string>& into = found[(*it)[1]];
      for (const std::string& w : splitList((*it)[2])) into.insert(w);
    }
    EXPECT_EQ(found, expected);

    std::smatch front;
    ASSERT_TRUE(std::regex_search(text, front, std::regex(s.front)));
    EXPECT_FALSE(std::regex_search(front.suffix().str(), std::regex(s.front)))
        << "more than one list of front words";
    std::set<std::string> frontWords;
    for (const std::string& w : splitList(front[1]))
      if (!w.starts_with("-")) frontWords.insert(w);
    EXPECT_EQ(frontWords, kFrontWords);
  }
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

// The manual page's COMMANDS section: each entry's tag starts with the
// command word, a second word in lower case is a sub-word; download's
// platforms are the bold words of its description.
TEST(Completion, ManualPageNamesTheGrammarWords) {
  const std::string text = readSource("docs/tarnwick.1");
  ASSERT_FALSE(text.empty()) << "cannot read docs/tarnwick.1";
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line) && line != ".SH COMMANDS") {
  }
  ASSERT_EQ(line, ".SH COMMANDS");

  Words found;
  std::string entry;  // the command word of the entry being read
  bool tagNext = false;
  while (std::getline(lines, line) && !line.starts_with(".SH")) {
    if (line == ".TP" || line == ".TQ") {
      tagNext = true;
      continue;
    }
    const std::vector<std::string> words = manWords(line);
    if (tagNext) {
      tagNext = false;
      entry = words.empty() || words[0].starts_with("-") ? "" : words[0];
      if (entry.empty()) continue;
      std::set<std::string>& subwords = found[entry];
      if (words.size() >= 2 && std::regex_match(words[1], std::regex("[a-z-]+")))
        subwords.insert(words[1]);
    } else if (entry == "download" && (line.starts_with(".B ") || line.starts_with(".BR ")) &&
               !words.empty() && words[0] != "tarnwick") {
      found[entry].insert(words[0]);
    }
  }
  Words expected = grammarWords();
  for (const auto& w : kFrontWords) expected[w] = {};
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace tw::testing
