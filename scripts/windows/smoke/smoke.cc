// Checks that the statically linked Windows libraries work under Wine:
// libcurl and httplib's client reach a server on the Linux side, whose URL
// TARNWICK_SMOKE_URL names, and libcurl reaches httplib's server running
// in this process.
#include <httplib.h>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

// The outcome of one transfer. error stays empty on success, so the tests compare it with "".
// status stays 0 when no HTTP response arrived, which tells a refused connection from an error
// page.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;
};

// libcurl may deliver a body in several pieces, so each call appends. The data has no terminating
// zero, hence the explicit length. Returning any other number than the bytes received would make
// libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Reply curlGet(const std::string& url) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // Under Wine only the whole-transfer timeout bounds the wait for headers.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // "*" turns proxies off for every host, so proxy variables in the environment cannot divert a
  // request meant for 127.0.0.1.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK)
    reply.error = curl_easy_strerror(code);
  // Must come before the cleanup, which frees the handle. It also runs after a failed transfer, so
  // a reply can carry both an error and a status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

std::string linuxServer() {
  const char* url = std::getenv("TARNWICK_SMOKE_URL");
  // A std::string must not be built from a null pointer, so an unset variable becomes "", the
  // value on which the tests skip.
  return url != nullptr ? url : "";
}

TEST(Smoke, CurlReachesLinuxServer) {
  if (linuxServer().empty())
    GTEST_SKIP() << "TARNWICK_SMOKE_URL is unset";
  Reply reply = curlGet(linuxServer());
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  std::printf("libcurl %s: GET %s -> %ld\n", curl_version_info(CURLVERSION_NOW)->version,
              linuxServer().c_str(), reply.status);
}

TEST(Smoke, HttplibClientReachesLinuxServer) {
  if (linuxServer().empty())
    GTEST_SKIP() << "TARNWICK_SMOKE_URL is unset";
  httplib::Client client(linuxServer());
  client.set_read_timeout(10, 0);
  auto result = client.Get("/");
  // result is false when no response came at all; the assertion has to stop the test, since the
  // next line dereferences it.
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  std::printf("httplib client: GET %s -> %d\n", linuxServer().c_str(), result->status);
}

TEST(Smoke, CurlReachesInProcessServer) {
  httplib::Server server;
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"greeting":"hello from httplib"})", "application/json");
  });
  // Binding before the thread starts makes the system-chosen port known here.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  // The socket already listens; connections wait in its backlog. The
  // server must be running before stop() can end it.
  while (!server.is_running())
    std::this_thread::yield();

  Reply reply = curlGet("http://127.0.0.1:" + std::to_string(port) + "/hello");
  server.stop();
  // Joined before any assertion that could leave the test: destroying a joinable std::thread ends
  // the process.
  thread.join();

  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  // With exceptions switched off, malformed JSON yields a discarded value.
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << reply.body;
  EXPECT_THAT(body.value("greeting", ""), testing::HasSubstr("hello"));
  std::printf("in-process httplib server on port %d -> %ld %s\n", port, reply.status,
              reply.body.c_str());
}

TEST(Smoke, LibcurlHasSchannelAndHttpOnly) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  EXPECT_THAT(info->ssl_version, testing::HasSubstr("Schannel"));
  std::string protocols;
  // The list ends with a null pointer. Names are joined by single spaces, so "http" and "https"
  // give "http https", and one protocol more fails the test.
  for (const char* const* p = info->protocols; *p != nullptr; ++p)
    protocols += std::string(protocols.empty() ? "" : " ") + *p;
  EXPECT_EQ(protocols, "http https");
  std::printf("libcurl TLS %s, protocols %s\n", info->ssl_version, protocols.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  curl_global_cleanup();
  return status;
}
