// Running the program and temporary folders on POSIX systems.
#include "support/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tw::testing {
namespace {

// Opens a pipe whose ends the programs started from here do not inherit
// (but for those dup2'ed onto their standard streams).
#if defined(__APPLE__)
// macOS has no pipe2: the flags follow at once. The tests start programs
// from one thread, so no other start can come in between.
bool cloexecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  return fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}
#else
bool cloexecPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }
#endif

// How many bytes a pipe holds before a writer blocks.
#ifdef F_GETPIPE_SZ
int pipeCapacity(int fd) { return fcntl(fd, F_GETPIPE_SZ); }
#else
int pipeCapacity(int) { return 16384; }
#endif

// The rest of a run whose standard output is read only once it has ended
// (cliOptions::OutputStalls).
cliResult stalledRun(pid_t pid, int out, int err, const cliOptions& options) {
  cliResult result;
  const int capacity = pipeCapacity(out);
  const auto killAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool started = false, killed = false;
  for (;;) {
    int queued = 0;
    if (!started && ioctl(out, FIONREAD, &queued) == 0 && queued >= capacity) {
      started = true;
      if (options.Started) options.Started(pid);
    }
    pollfd fd{err, POLLIN, 0};
    if (poll(&fd, 1, 10) > 0) {
      char buf[4096];
      const ssize_t n = read(err, buf, sizeof buf);
      if (n <= 0) break;
      result.Err.append(buf, static_cast<std::size_t>(n));
    }
    if (!killed && std::chrono::steady_clock::now() >= killAt) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  close(err);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

cliResult runCLI(const std::vector<std::string>& args, const cliOptions& options) {
  int outPipe[2], errPipe[2];
  if (!cloexecPipe(outPipe) || !cloexecPipe(errPipe))
    throw std::runtime_error("pipe");
  // Gone before the program starts, so its first write already fails.
  if (options.ReaderGone) close(outPipe[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.StreamsClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  }
  if (!options.Cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.Cwd.c_str());

  std::vector<std::string> argStore{TARNWICK_BINARY};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  if (const char* path = std::getenv("PATH"); path && !options.Env.count("PATH"))
    envStore.push_back(std::string("PATH=") + path);
  for (const auto& [k, v] : options.Env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // As a shell starts a command in the foreground: SIGPIPE and the
  // interrupts at their defaults, whatever this process (or the test
  // servers' library, or a shell that started the tests in the background
  // and so ignores SIGINT) chose for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  const int rc = posix_spawn(&pid, TARNWICK_BINARY, &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  if (options.OutputStalls) return stalledRun(pid, outPipe[0], errPipe[0], options);
  if (options.Started) options.Started(pid);

  cliResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  if (options.ReaderGone) {
    fds[0].fd = -1;
    open = 1;
  }
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

}  // namespace tw::testing
