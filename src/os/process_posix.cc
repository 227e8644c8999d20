// Starting programs on POSIX systems: posix_spawnp, the null device for the
// standard streams, and a thread that reaps the child.
#include "os/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace tw::process {

extern "C" char** environ;

namespace {

// Keeps our sockets and files (a listening socket, say) out of the child,
// whether or not they were opened close-on-exec, where the C library can.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
bool closeTheRest(posix_spawn_file_actions_t& actions) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
}
#else
bool closeTheRest(posix_spawn_file_actions_t&) { return true; }
#endif

}  // namespace

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }

  // The program talks to nobody through our streams: its output would mix
  // with ours (standard output carries only the program's own results).
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
  ok = ok && closeTheRest(actions);
  // Start from a clean signal state: nothing blocked, SIGPIPE at default.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ok = ok && posix_spawnattr_setsigmask(&attr, &empty) == 0 &&
       posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

  pid_t pid = -1;
  // posix_spawnp reports a program that cannot be found or run as an error.
  ok = ok && posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return false;

  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the program runs on all the same, and is
    // reaped when this process ends.
  }
  return true;
}

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

std::vector<std::string> browserCommand(const os::environment& env, const std::string& url) {
  if (auto browser = env.value("BROWSER"); !browser.empty()) return {browser, url};
  return {kOpener, url};
}

}  // namespace tw::process
