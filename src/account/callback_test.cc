/*
 * Tests the callback server over real HTTP connections, and the handover on its own. A table of
 * requests checks, for each, the reply the browser sees and the value the sign-in flow would take.
 * Further tests cover repeated callbacks, the release of the port and requests whose headers
 * stall. serving() starts a server that expects kState and kOrigin, and takenNow() turns what was
 * handed over into text that can be compared.
 */
#include "account/callback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "support/test_browser.h"

namespace tw::account {
namespace {

using testing::page;
using testing::testBrowser;

const std::string kState = "expected-state";
const std::string kOrigin = "https://tarnwick.test";
const std::string kPlain = "text/plain; charset=utf-8";
const std::string kSuccess = "Return to the CLI to finish connecting. You may close this window.\n";
const std::string kCancelled = "Connection cancelled. You may close this window.\n";
const std::string kInvalid = "invalid sign-in response\n";
const std::string kMissingCode = "missing authorization code\n";
const std::string kNotFound = "404 page not found\n";
// The valid part of a query, without "&" at either end; its iss decodes to kOrigin. It is built
// from kState at start-up, so kState has to be defined above it.
const std::string kOk = "state=" + kState + "&iss=https%3A%2F%2Ftarnwick.test";

// What the handler handed over so far, without waiting.
std::string takenNow(callbackServer& server) {
  // A deadline of now makes this a poll. The handler offers its value before it fills in the
  // reply, so once a fetch has returned the success page, the value is already there.
  auto taken = server.handover().waitUntil(std::chrono::steady_clock::now());
  if (auto* code = std::get_if<std::string>(&taken)) return "code " + *code;
  if (auto* failure = std::get_if<error>(&taken)) return "error " + failure->message();
  return "nothing";
}

std::unique_ptr<callbackServer> serving() {
  auto server = callbackServer::open(std::chrono::seconds(10));
  if (!server) {
    // The fatal ASSERT macros cannot be used in a function that returns a value. The failure is
    // recorded here, and callers must check for null before they use the server.
    ADD_FAILURE() << server.error().message();
    return nullptr;
  }
  (*server)->serve(kState, kOrigin);
  return std::move(*server);
}

// One request with its expected outcome. Body is compared in full, and Taken has the form that
// takenNow returns, such as "code c1". Nosniff false means the header must be absent or empty.
struct routeCase {
  const char* Name;
  std::string Method;
  std::string Target;  // path and query
  int Status;
  std::string Body;
  bool Nosniff;
  std::string Taken;
};

TEST(CallbackServer, Replies) {
  // The rows also fix the order of the checks: a refusal with a wrong state gives 400 and hands
  // nothing over. kOk ends with the iss value, so appending "%2F" lengthens the issuer by a slash.
  // In "state not first" the correct state comes second and does not count, while in "first value
  // counts" the wrong one comes second and does no harm.
  const routeCase cases[] = {
      {"code", "GET", "/callback?code=c1&" + kOk, 200, kSuccess, false, "code c1"},
      {"head runs the handler", "HEAD", "/callback?code=c1&" + kOk, 200, "", false, "code c1"},
      {"refusal", "GET", "/callback?error=access_denied&" + kOk, 200, kCancelled, false,
       "error connection was not approved"},
      {"refusal beside a code", "GET", "/callback?code=c1&error=x&" + kOk, 200, kCancelled, false,
       "error connection was not approved"},
      {"empty error is no refusal", "GET", "/callback?error=&code=c1&" + kOk, 200, kSuccess, false,
       "code c1"},
      {"first value counts", "GET", "/callback?code=c1&code=c2&" + kOk + "&state=other", 200,
       kSuccess, false, "code c1"},
      {"no code", "GET", "/callback?" + kOk, 400, kMissingCode, true, "nothing"},
      {"empty code", "GET", "/callback?code=&" + kOk, 400, kMissingCode, true, "nothing"},
      {"wrong state", "GET", "/callback?code=c1&state=other&iss=https%3A%2F%2Ftarnwick.test", 400,
       kInvalid, true, "nothing"},
      {"state not first", "GET", "/callback?code=c1&state=other&" + kOk, 400, kInvalid, true,
       "nothing"},
      {"no state", "GET", "/callback?code=c1&iss=https%3A%2F%2Ftarnwick.test", 400, kInvalid, true,
       "nothing"},
      {"no iss", "GET", "/callback?code=c1&state=" + kState, 400, kInvalid, true, "nothing"},
      {"iss with a trailing slash", "GET", "/callback?code=c1&" + kOk + "%2F", 400, kInvalid, true,
       "nothing"},
      {"iss in other case", "GET",
       "/callback?code=c1&state=" + kState + "&iss=https%3A%2F%2FTarnwick.test", 400, kInvalid,
       true, "nothing"},
      {"refusal with a wrong state", "GET",
       "/callback?error=access_denied&state=x&iss=https%3A%2F%2Ftarnwick.test", 400, kInvalid,
       true, "nothing"},
      {"path with a slash", "GET", "/callback/?code=c1&" + kOk, 404, kNotFound, true, "nothing"},
      {"other path", "GET", "/other?code=c1&" + kOk, 404, kNotFound, true, "nothing"},
      {"root", "GET", "/", 404, kNotFound, true, "nothing"},
      {"post", "POST", "/callback?code=c1&" + kOk, 405, "Method Not Allowed\n", true, "nothing"},
      {"delete", "DELETE", "/callback?code=c1&" + kOk, 405, "Method Not Allowed\n", true,
       "nothing"},
      {"post elsewhere", "POST", "/other", 404, kNotFound, true, "nothing"},
  };
  testBrowser browser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case needs its own server, because a handover keeps its first value: with a shared one,
    // "code c1" from the first row would show up in all later ones.
    auto server = serving();
    ASSERT_TRUE(server);
    // From here to the end of the loop body the variable hides the type of the same name.
    const page page =
        browser.fetch(c.Method, "http://127.0.0.1:" + std::to_string(server->port()) + c.Target);
    ASSERT_EQ(page.Error, "");
    EXPECT_EQ(page.Status, c.Status);
    EXPECT_EQ(page.Body, c.Body);
    EXPECT_EQ(page.header("Content-Type").value_or(""), kPlain);
    // A missing header reads as "", which is what the rows with Nosniff false expect.
    EXPECT_EQ(page.header("X-Content-Type-Options").value_or(""), c.Nosniff ? "nosniff" : "");
    if (c.Status == 405) {
      EXPECT_EQ(page.header("Allow").value_or(""), "GET, HEAD");
    }
    EXPECT_EQ(takenNow(*server), c.Taken);
  }
}

// The reply does not show whether a value was taken. The second code is dropped because the code
// slot is full; the error finds its own slot empty, but the code came first and remains the
// result.
TEST(CallbackServer, LaterCallbacksAreAnsweredButNotTaken) {
  auto server = serving();
  ASSERT_TRUE(server);
  testBrowser browser;
  const std::string base = server->redirectURI();
  EXPECT_EQ(browser.fetch("GET", base + "?code=first&" + kOk).Body, kSuccess);
  EXPECT_EQ(browser.fetch("GET", base + "?code=second&" + kOk).Body, kSuccess);
  EXPECT_EQ(browser.fetch("GET", base + "?error=x&" + kOk).Body, kCancelled);
  EXPECT_EQ(takenNow(*server), "code first");
}

TEST(CallbackServer, RedirectURIAndRelease) {
  // Both phases must release the port: a listener that was only opened, and one that is already
  // answering.
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "served" : "never served");
    auto opened = callbackServer::open(std::chrono::seconds(10));
    ASSERT_TRUE(opened) << opened.error().message();
    const int port = (*opened)->port();
    ASSERT_GT(port, 0);
    EXPECT_EQ((*opened)->redirectURI(), "http://127.0.0.1:" + std::to_string(port) + "/callback");
    if (served) (*opened)->serve(kState, kOrigin);
    // The port number was saved above, since the server is gone after this. Once reset() returns,
    // connections to that port must fail.
    opened->reset();
    EXPECT_FALSE(testing::acceptsConnections(port));
  }
}

TEST(CallbackServer, StalledHeadersAreCutOff) {
  // A request whose headers stop coming is dropped once the header limit
  // passes (long before the client's own bound, which is well under the
  // server library's default); it never reaches the handler.
  auto opened = callbackServer::open(std::chrono::milliseconds(50));
  ASSERT_TRUE(opened) << opened.error().message();
  callbackServer& server = **opened;
  server.serve(kState, kOrigin);
  // The text stops after the Host line without the blank line that ends the headers, so the
  // request stays incomplete. The 50 ms limit has to close the connection well within the client's
  // 3 seconds.
  const auto reply =
      testing::rawExchange(server.port(), "GET /callback?code=c1&" + kOk + " HTTP/1.1\r\nHost: x\r\n",
                           std::chrono::seconds(3));
  ASSERT_TRUE(reply) << "the connection was not closed";
  // Any reply, or an empty one, is accepted as long as it is not the success page.
  EXPECT_EQ(reply->find("Return to the CLI"), std::string::npos) << *reply;
  EXPECT_EQ(takenNow(server), "nothing");
}

TEST(Handover, FirstValueWinsAndOffersNeverWait) {
  using clock = std::chrono::steady_clock;
  {
    codeHandover h;
    // Nothing was offered and the deadline has been reached, so the wait ends with the empty
    // alternative.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(h.waitUntil(clock::now())));
  }
  {
    codeHandover h;
    h.offerCode("a");
    h.offerCode("b");  // dropped: the queue is full
    // Stored in the error slot, which is free, yet the result stays "a" because a code was first.
    h.offerError(error("e"));
    auto taken = h.waitUntil(clock::now());
    ASSERT_TRUE(std::holds_alternative<std::string>(taken));
    EXPECT_EQ(std::get<std::string>(taken), "a");
  }
  {
    codeHandover h;
    h.offerError(error("e"));
    h.offerError(error("f"));
    // The reverse order: the code is stored, but the first error, "e", remains the result.
    h.offerCode("a");
    auto taken = h.waitUntil(clock::now());
    ASSERT_TRUE(std::holds_alternative<error>(taken));
    EXPECT_EQ(std::get<error>(taken).message(), "e");
  }
}

}  // namespace
}  // namespace tw::account
