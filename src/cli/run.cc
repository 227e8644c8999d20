#include "cli/run.h"

#include "account/login.h"
#include "account/logout.h"
#include "account/origin.h"
#include "account/token.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/usage.h"
#include "net/http.h"
#include "session/session.h"

namespace tw::frontend {
namespace {

// Performs a tool command once the token is in hand.
Status toolCommand(const std::vector<std::string>& words, const std::string& origin,
                   const std::string& token, http::Client& client, const Context& ctx) {
  auto invocation = command(words);
  if (!invocation) return std::unexpected(invocation.error());

  // The session stays open until this function returns, so the setup file
  // is written and the result printed while it is still open.
  session::Limits limits = ctx.limits.session;
  limits.http = ctx.limits.http;
  auto session = session::Session::open(origin, token, client, limits, ctx.interrupt);
  if (!session) return std::unexpected(session.error());
  auto output = (*session)->perform(invocation->name, invocation->arguments);
  if (!output) return std::unexpected(output.error());

  if (const auto& file = invocation->setupFile) {
    auto summary = saveSetupFile(file->platform, file->outputFile, *output);
    if (!summary) return std::unexpected(summary.error());
    return print(*ctx.out, *summary);
  }
  return print(*ctx.out, output->value);
}

}  // namespace

Status run(const std::vector<std::string>& words, const Context& ctx) {
  // The version and help requests touch neither the environment, nor files,
  // nor the network; a failure to write them is not reported.
  if (words.size() == 1 && (words[0] == "version" || words[0] == "--version")) {
    (void)ctx.out->write("tarnwick " + std::string(kVersion) + "\n");
    return {};
  }
  if (words.empty() || words[0] == "help" || words[0] == "--help") {
    (void)ctx.out->write(std::string(kUsage) + "\n");
    return {};
  }

  const std::string origin = account::baseURL(*ctx.env);
  if (auto valid = account::validateBase(origin); !valid) return valid;

  // The run's one HTTP client, shared by every exchange with the service
  // (renewal, tool session, sign-in, sign-out) so that connections and TLS
  // sessions carry over from one to the next. When TARNWICK_DEBUG is set,
  // its exchanges are traced on the error stream, the run's secrets
  // replaced.
  http::CurlClient client(*ctx.env, http::ClientOptions{ctx.limits.http, ctx.err, ctx.secrets});
  const account::Dependencies deps{ctx.env, &client, ctx.now, ctx.secrets, ctx.limits.account};

  if (words[0] == "login") return account::login(origin, deps, *ctx.err, ctx.openBrowser);
  if (words[0] == "logout") return account::logout(origin, deps);

  // The token comes before the grammar: a renewal that is due happens even
  // when the words turn out to be wrong.
  auto token = account::accessToken(origin, deps);
  if (!token) return std::unexpected(token.error());
  return toolCommand(words, origin, *token, client, ctx);
}

}  // namespace tw::frontend
