// The certificates the HTTP client trusts, against a TLS loopback server
// whose certificate comes from a throwaway authority made for the test.
// The Windows build trusts the system's store instead (not tested here);
// the test server needs httplib with OpenSSL, which the macOS build lacks.
#if !defined(_WIN32) && defined(CPPHTTPLIB_OPENSSL_SUPPORT)

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "net/curl_client.h"
#include "support/cli.h"
#include "support/fakes.h"

namespace tw::http {
namespace {

// Makes, in dir, an authority (ca.pem), a certificate it signed for
// 127.0.0.1 (cert.pem, key.pem), and a folder holding the authority under
// its hashed name (hashed/HASH.0), with the openssl program.
bool makeAuthority(const testing::tempDir& dir) {
  testing::writeFile(
      dir / "make.sh",
      "set -e\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \\\n"
      "  -subj /CN=tarnwick-test-ca -keyout ca-key.pem -out ca.pem\n"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \\\n"
      "  -keyout key.pem -out req.pem\n"
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext\n"
      "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 1 \\\n"
      "  -extfile ext -out cert.pem\n"
      "mkdir hashed\n"
      "cp ca.pem \"hashed/$(openssl x509 -hash -noout -in ca.pem).0\"\n");
  const std::string command = "cd '" + dir.path() + "' && sh make.sh >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(HttpClientTrust, CertificateVariablesReplaceTheSystemsAuthorities) {
  testing::tempDir dir;
  ASSERT_TRUE(makeAuthority(dir)) << "openssl could not make the test authority";
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";

  struct testCase {
    const char* Name;
    std::map<std::string, std::string, std::less<>> Env;
    bool Reached;
  } cases[] = {
      {"bundle", {{"SSL_CERT_FILE", dir / "ca.pem"}}, true},
      {"folder", {{"SSL_CERT_DIR", dir / "hashed"}}, true},
      {"folder list", {{"SSL_CERT_DIR", dir.path() + ":" + (dir / "hashed")}}, true},
      {"neither", {}, false},
      {"both empty", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, false},
      // The authority's key is not a certificate: nothing is trusted.
      {"bundle without it", {{"SSL_CERT_FILE", dir / "ca-key.pem"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::mapEnvironment env(c.Env);
    curlClient client(env, {});
    std::string body;
    auto got = client.roundTrip(request{"GET", url, {}, {}}, [&](std::string_view piece) {
      body += piece;
      return true;
    });
    if (c.Reached) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(body, "hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with("Get \"" + url + "\": tls: "))
          << got.error().message();
    }
  }
  server.stop();
  thread.join();
}

// A bundle that is a FIFO or a device would hold the exchange for ever in
// the TLS library's read: it fails before anything is sent instead.
TEST(HttpClientTrust, CertificatesThatAreNoFilesAreRefused) {
  testing::tempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string url = "https://127.0.0.1:1/x";
  struct testCase {
    const char* Variable;
    std::string Value;
    std::string Error;
  } cases[] = {
      {"SSL_CERT_FILE", fifo, "SSL_CERT_FILE \"" + fifo + "\" is not a regular file"},
      {"SSL_CERT_FILE", "/dev/zero", "SSL_CERT_FILE \"/dev/zero\" is not a regular file"},
      {"SSL_CERT_FILE", dir.path(), "SSL_CERT_FILE \"" + dir.path() + "\" is not a regular file"},
      {"SSL_CERT_DIR", dir.path() + ":" + fifo, "SSL_CERT_DIR \"" + fifo + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    testing::mapEnvironment env({{c.Variable, c.Value}});
    curlClient client(env, {});
    auto got = client.roundTrip(request{"GET", url, {}, {}}, [](std::string_view) { return true; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Get \"" + url + "\": " + c.Error);
  }
}

}  // namespace
}  // namespace tw::http

#endif  // !_WIN32 && CPPHTTPLIB_OPENSSL_SUPPORT
