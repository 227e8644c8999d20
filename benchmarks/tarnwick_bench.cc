// Benchmarks of what a user waits for: starting the program for a local
// request, and the in-process work of a tool command that does not touch
// the network (grammar, reading a service reply, printing it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cli/command.h"
#include "json/json.h"

extern char** environ;

namespace {

void spawnAndWait(std::vector<std::string> args, benchmark::State& state) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void StartVersion(benchmark::State& state) { spawnAndWait({TARNWICK_BINARY, "version"}, state); }
void StartHelp(benchmark::State& state) { spawnAndWait({TARNWICK_BINARY, "help"}, state); }
// The floor: starting a program that does nothing.
void StartTrue(benchmark::State& state) { spawnAndWait({"/bin/true"}, state); }

void Grammar(benchmark::State& state) {
  const std::vector<std::string> words{"--profile", "prof_1", "device", "add", "Kid laptop",
                                       "windows", "p1,p2,p3"};
  for (auto _ : state) benchmark::DoNotOptimize(tw::frontend::command(words));
}

// A tool listing of a hundred tools, read and printed as the program does.
std::string listing() {
  std::string s = R"({"tools":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) s += ',';
    s += R"({"name":"tool_)" + std::to_string(i) +
         R"(","description":"Does thing number )" + std::to_string(i) +
         R"( <safely> & quickly","inputSchema":{"type":"object","properties":{"profile_id":{"type":"string"},"id":{"type":"string"},"count":{"type":"number","minimum":0.5}}}})";
  }
  return s + "]}";
}

void ReadReply(benchmark::State& state) {
  const std::string text = listing();
  for (auto _ : state) benchmark::DoNotOptimize(tw::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void PrintReply(benchmark::State& state) {
  const auto value = tw::json::sorted(*tw::json::parse(listing()));
  for (auto _ : state) benchmark::DoNotOptimize(tw::json::indented(value));
}

BENCHMARK(StartTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(StartVersion)->Unit(benchmark::kMicrosecond);
BENCHMARK(StartHelp)->Unit(benchmark::kMicrosecond);
BENCHMARK(Grammar);
BENCHMARK(ReadReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(PrintReply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
