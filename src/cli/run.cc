#include "cli/run.h"

#include <optional>
#include <string_view>

#include "account/login.h"
#include "account/logout.h"
#include "account/origin.h"
#include "account/token.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/usage.h"
#include "net/curl_client.h"
#include "net/http_trace.h"
#include "net/tracing_client.h"
#include "session/session.h"

namespace tw::cli {
namespace {

// Performs a tool command once the token is in hand.
status toolCommand(const std::vector<std::string>& words, const std::string& origin,
                   const std::string& token, http::httpClient& client,
                   const session::noteSink& note, const context& ctx) {
  auto invocation = command(words);
  if (!invocation) return std::unexpected(invocation.error());

  // The session stays open until this function returns, so the setup file
  // is written and the result printed while it is still open.
  auto session = session::toolSession::open(account::toolEndpoint(origin), token, client,
                                            ctx.Limits.Session, ctx.Interrupt, note);
  if (!session) return std::unexpected(session.error());
  auto output = (*session)->perform(invocation->Name, invocation->Arguments);
  if (!output) return std::unexpected(output.error());

  if (const auto& file = invocation->SetupFile) {
    auto summary = saveSetupFile(file->Platform, file->OutputFile, *output);
    if (!summary) return std::unexpected(summary.error());
    return print(*ctx.Out, *summary);
  }
  return print(*ctx.Out, output->Value);
}

}  // namespace

status run(const std::vector<std::string>& words, const context& ctx) {
  // The version and help requests touch neither the environment, nor files,
  // nor the network; a failure to write them is not reported.
  if (words.size() == 1 && (words[0] == "version" || words[0] == "--version")) {
    (void)ctx.Out->write("tarnwick " + std::string(kVersion) + "\n");
    return {};
  }
  if (words.empty() || words[0] == "help" || words[0] == "--help") {
    (void)ctx.Out->write(std::string(kUsage) + "\n");
    return {};
  }

  const std::string origin = account::baseURL(*ctx.Env);
  if (auto valid = account::validateBase(origin); !valid) return valid;

  // The run's one HTTP client, shared by every exchange with the service
  // (renewal, tool session, sign-in, sign-out) so that connections and TLS
  // sessions carry over from one to the next. When TARNWICK_DEBUG is set,
  // its exchanges are traced on the error stream, the run's secrets
  // replaced.
  http::curlClient curl(*ctx.Env, ctx.Limits.HTTP);
  const text::knownSecrets none;
  std::optional<http::tracingClient> traced;
  if (const int level = http::trace::level(*ctx.Env); level > 0)
    traced.emplace(curl, *ctx.Err, level, ctx.Secrets ? *ctx.Secrets : none);
  http::httpClient& client = traced ? static_cast<http::httpClient&>(*traced) : curl;
  session::noteSink note;
  if (traced) note = [&traced](std::string_view text) { traced->note(text); };
  const account::dependencies deps{ctx.Env, &client, ctx.Now, ctx.Secrets, ctx.Limits.Account};

  if (words[0] == "login") return account::login(origin, deps, *ctx.Err, ctx.OpenBrowser);
  if (words[0] == "logout") return account::logout(origin, deps);

  // The token comes before the grammar: a renewal that is due happens even
  // when the words turn out to be wrong.
  auto token = account::accessToken(origin, deps);
  if (!token) return std::unexpected(token.error());
  return toolCommand(words, origin, *token, client, note, ctx);
}

}  // namespace tw::cli
