#include "os/startup.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tw::process {
namespace {

// Runs body in a child process and returns its exit status, so that what
// it does to its descriptors and its dumpability stays there.
int inChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Started with some of the standard descriptors closed, the process opens
// files at numbers above them, and a closed output stream still fails.
TEST(Startup, ClosedStandardDescriptorsAreHeld) {
  for (const auto& closed : {std::vector<int>{1, 2}, {0}, {0, 1, 2}, {2}}) {
    const int status = inChild([&] {
      for (int fd : closed) close(fd);
      openStandardDescriptors();
      const int file = open("/dev/null", O_RDWR);
      if (file <= 2) return 1;
      for (int fd : closed) {
        if (fd == 0) continue;
        if (write(fd, "x", 1) != -1 || errno != EBADF) return 2;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << "closed: " << ::testing::PrintToString(closed);
  }
}

// Open descriptors are left as they are.
TEST(Startup, OpenStandardDescriptorsAreKept) {
  const int status = inChild([] {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], 1) != 1) return 1;
    openStandardDescriptors();
    if (write(1, "x", 1) != 1) return 2;
    char c = 0;
    return read(ends[0], &c, 1) == 1 && c == 'x' ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

#ifdef __linux__
TEST(Startup, NotDumpable) {
  EXPECT_EQ(inChild([] {
              forbidCoreDumps();
              return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
            }),
            0);
}
#endif

}  // namespace
}  // namespace tw::process
#endif
