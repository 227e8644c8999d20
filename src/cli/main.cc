// The process entry: hands the command-line words to run and turns its
// result into output and an exit status.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.h"
#include "signals/interrupt.h"
#include "os/process.h"
#include "os/startup.h"
#include "text/secrets.h"
#include "text/terminal.h"
#include "text/utf8.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

int serve(std::vector<std::string> words) {
  // Before any file is opened: a closed standard stream never lends its
  // number to the credentials file or its lock, and no core file ever
  // holds a token.
  tw::process::openStandardDescriptors();
  tw::process::forbidCoreDumps();
  const tw::os::environment& env = tw::os::processEnvironment();
  tw::os::stdStream out(stdout, "/dev/stdout");
  tw::os::stdStream err(stderr, "/dev/stderr");
  tw::text::knownSecrets secrets;
  tw::cli::context ctx;
  ctx.Env = &env;
  ctx.Now = [] { return std::chrono::system_clock::now(); };
  ctx.OpenBrowser = [&env](const std::string& url) { tw::process::openBrowser(env, url); };
  ctx.Out = &out;
  ctx.Err = &err;
  ctx.Secrets = &secrets;
  // Ctrl-C or SIGTERM during a tool session ends its call, closes the
  // session and ends the process as the interrupt asks, without an error
  // line; elsewhere it ends the process at once, as by default.
  static tw::signals::interrupt interrupt;
  tw::signals::watchProcessInterrupts(interrupt);
  ctx.Interrupt = &interrupt;

  auto result = tw::cli::run(words, ctx);
  if (interrupt.raised()) return tw::signals::endInterrupted(interrupt);
  if (result) return 0;
  // The message may carry text from the service, files or the environment:
  // nothing in it may act on the terminal, and a secret the service echoed
  // back is replaced.
  (void)err.write(tw::terminal::visible(result.error().message(), secrets) + "\n");
  return 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Bytes go out unchanged: UTF-8 text, no carriage returns added.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.push_back(tw::utf8::narrow(argv[i]));
  return serve(std::move(words));
}
#else
int main(int argc, char** argv) {
  // A reader that has gone is a failed write like any other (help and
  // version still succeed; a result that cannot be printed is an error
  // line), not death by signal. Started programs get SIGPIPE back.
  std::signal(SIGPIPE, SIG_IGN);
  return serve(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
