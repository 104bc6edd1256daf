/*
 * Checks the HTTP client end to end against servers on the loopback interface, comparing answers,
 * error texts and the requests that reached the server with exact expectations. An httplib server
 * with a request log covers ordinary traffic; raw socket servers give the answers that need
 * control of single bytes, such as trickled heads, an empty reply or a proxy's view of a request.
 * Coroutines go through run(), which returns their result to the test, so their lambdas may
 * capture locals by reference. Tests that send a request clear the proxy environment first,
 * because curl would otherwise route even loopback requests by it.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testing/loopback.h"

namespace kelvra::net {
namespace {

using testing::HttpServer;
using testing::RawServer;
using testing::run;

// The path with n redirects still ahead of it: hop_path(2) is "/hop/2", which leads to /hop/1 and
// then to /hop/0, which answers. The handler and the redirect test both build paths here, so they
// cannot drift apart.
std::string hop_path(int n) { return "/hop/" + std::to_string(n); }

// Gives each test a server and a client of its own, since gtest builds a new fixture object per
// test; neither logged requests nor pooled connections carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_env();
    server_.on_get("/echo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("echoed", "text/plain");
    });
    // The number in the path is the count of redirects left, so the server keeps no state about a
    // chain. The pattern admits digits only, which is what std::stoi needs.
    server_.on_get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        // The Location is a bare path, so following it also depends on the client resolving it
        // against the address it just asked.
        res.set_redirect(hop_path(left - 1), 302);
      }
    });
    // The target address is built when a request comes, not when the route is registered, so it is
    // asked for only after start() below has run.
    server_.on_get("/to-same", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/echo"), 302);
    });
    // Leads back to this same server under another host name. The log therefore holds the request
    // made after the host changed, which is what the Authorization test looks at.
    server_.on_get("/to-other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.other_host_url("/echo"), 302);
    });
    server_.start();
    auto made = http_client();
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests may
    // dereference client_ without checking it.
    ASSERT_TRUE(made) << error_to_string(made.error());
    client_.emplace(std::move(*made));
  }

  // Sends the request and reads the answer whole; a failure of either step is returned unchanged,
  // so tests can compare its text. The status is not looked at: an error page would come back as a
  // success with the page's text.
  Result<std::string> get_text(Request request) {
    return run([&]() -> runtime::Task<Result<std::string>> {
      auto response = co_await client_->send(std::move(request));
      if (!response) co_return fail(response.error());
      co_return co_await response->text();
    });
  }

  HttpServer server_;
  // Optional because a client can only be had from http_client(), which may fail. Declared after
  // server_, it is destroyed first, while the server still exists.
  std::optional<HttpClient> client_;
};

TEST_F(HttpClientTest, DefaultsAreUserAgentAnyAcceptHttp11AndNoCompression) {
  ASSERT_EQ(get_text(Request::get(server_.url("/echo"))), Result<std::string>("echoed"));
  auto seen = server_.last("/echo");
  ASSERT_TRUE(seen);
  // The version stands here and in the redirect test as a literal, so a change of the client's
  // user agent has to be made in both places.
  EXPECT_EQ(seen->header("User-Agent"), "Kelvra/0.17.0");
  EXPECT_EQ(seen->header("Accept"), "*/*");
  EXPECT_EQ(seen->version, "HTTP/1.1");
  // Without this header the server is not invited to compress, so the body's bytes and the stated
  // length are those of the content itself.
  EXPECT_FALSE(seen->header("Accept-Encoding"));
  EXPECT_FALSE(seen->header("Content-Type"));
  EXPECT_FALSE(seen->header("Authorization"));
}

TEST_F(HttpClientTest, AnAcceptOfTheRequestIsTheOnlyOneSent) {
  auto request = Request::get(server_.url("/echo"));
  request.set_header("Accept", "application/vnd.github+json");
  ASSERT_TRUE(get_text(std::move(request)));
  auto seen = server_.last("/echo");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->count("Accept"), 1u);
  EXPECT_EQ(seen->header("Accept"), "application/vnd.github+json");
}

TEST_F(HttpClientTest, AuthorizationFollowsRedirectsOnlyToTheSameHost) {
  struct Case {
    const char* path;
    bool keeps_authorization;
  };
  for (const Case& c : {Case{"/to-same", true}, Case{"/to-other-host", false}}) {
    // Both cases end at /echo. Without clearing, last("/echo") in the second case could return the
    // first case's request, which does carry the header.
    server_.clear_log();
    auto request = Request::get(server_.url(c.path));
    request.set_header("Authorization", "Bearer secret-token");
    ASSERT_EQ(get_text(std::move(request)), Result<std::string>("echoed")) << c.path;
    auto seen = server_.last("/echo");
    ASSERT_TRUE(seen) << c.path;
    if (c.keeps_authorization) {
      EXPECT_EQ(seen->header("Authorization"), "Bearer secret-token") << c.path;
    } else {
      EXPECT_FALSE(seen->header("Authorization")) << c.path;
    }
    // Only the credentials are dropped on a change of host; the client's own headers must go along
    // in both cases.
    EXPECT_EQ(seen->header("User-Agent"), "Kelvra/0.17.0") << c.path;
  }
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  // Starting at 10, the server redirects ten times, to /hop/9 and on down to /hop/0, so eleven
  // requests are made and the limit is just met. Starting at 11 needs one redirect more.
  EXPECT_EQ(get_text(Request::get(server_.url(hop_path(10)))), Result<std::string>("arrived"));
  auto failed = get_text(Request::get(server_.url(hop_path(11))));
  ASSERT_FALSE(failed);
  // The error names the address first asked for, /hop/11, and not the hop at which the client gave
  // up.
  EXPECT_EQ(error_to_string(failed.error()),
            fmt::format("error sending request for url ({}): Maximum (10) redirects followed",
                        server_.url(hop_path(11))));
}

TEST_F(HttpClientTest, HeadComesBeforeTheBodyWhichStreamsInPieces) {
  // Holds the server between its two writes. Were send() or chunk() to wait for the whole body,
  // the flag would never be set and the test would hang instead of passing.
  std::atomic<bool> release{false};
  server_.on_get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       sink.write("first,", 6);
                                       // The rest only once the client has the head.
                                       while (!release.load()) std::this_thread::yield();
                                       sink.write("second", 6);
                                       sink.done();
                                       return true;
                                     });
  });
  auto outcome = run([&]() -> runtime::Task<Result<std::string>> {
    auto response = co_await client_->send(Request::get(server_.url("/stream")));
    if (!response) co_return fail(response.error());
    // A chunked answer has no Content-Length, so a length here would have been made up by the
    // client.
    if (response->status() != 200 || response->content_length()) co_return fail("bad head");
    std::string body;
    for (;;) {
      auto piece = co_await response->chunk();
      if (!piece) co_return fail(piece.error());
      if (!*piece) break;
      body += **piece;
      // Set once the first piece has been handed over; setting it again for later pieces changes
      // nothing. The second half can thus only follow a piece already read.
      release = true;
    }
    co_return body;
  });
  // Needed when the coroutine left early with an error: the handler would otherwise spin on the
  // flag for ever and never finish its request.
  release = true;
  EXPECT_EQ(outcome, Result<std::string>("first,second"));
}

TEST_F(HttpClientTest, ContentLengthIsGivenOnlyWhenTheAnswerStatesIt) {
  server_.on_get("/sized", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1234, 'x'), "application/octet-stream");
  });
  server_.on_get("/unsized", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  struct Case {
    const char* path;
    std::optional<std::uint64_t> length;
    std::size_t body_size;
  };
  // The length is absent for the chunked answer even though its 3 bytes are received in full: it
  // is what the server stated, not what was counted.
  for (const Case& c : {Case{"/sized", 1234, 1234}, Case{"/unsized", std::nullopt, 3}}) {
    auto outcome =
        run([&]() -> runtime::Task<Result<std::pair<std::optional<std::uint64_t>, std::size_t>>> {
          auto response = co_await client_->send(Request::get(server_.url(c.path)));
          if (!response) co_return fail(response.error());
          auto body = co_await response->bytes();
          if (!body) co_return fail(body.error());
          // The length is asked for after the body was consumed; it was stored with the head, so
          // reading does not lose it.
          co_return std::pair(response->content_length(), body->size());
        });
    ASSERT_TRUE(outcome) << error_to_string(outcome.error());
    EXPECT_EQ(outcome->first, c.length) << c.path;
    EXPECT_EQ(outcome->second, c.body_size) << c.path;
  }
}

TEST_F(HttpClientTest, TextReplacesInvalidUtf8) {
  server_.on_get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    // E9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence. The space after
    // it cannot continue one, so only that single byte becomes U+FFFD (EF BF BD) and " ok"
    // survives.
    res.set_content("caf\xE9 ok", "text/plain");
  });
  EXPECT_EQ(get_text(Request::get(server_.url("/latin1"))),
            Result<std::string>("caf\xEF\xBF\xBD ok"));
}

// A reader that falls behind pauses the transfer instead of having the whole
// body pile up in memory.
TEST_F(HttpClientTest, LargeBodyArrivesWholeWithBoundedUnreadData) {
  // 8 MiB is eight times k_unread_limit, so the transfer cannot finish while the reader stands
  // still.
  std::string big(8 << 20, '\0');
  // The quotient shifts the pattern by one for each 4 KiB block: byte 0 is 0 and byte 4096 is 1.
  // Without it every block would look alike, and swapped blocks would go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  server_.on_get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  auto outcome = run([&]() -> runtime::Task<Result<std::pair<std::string, std::size_t>>> {
    auto response = co_await client_->send(Request::get(server_.url("/big")));
    if (!response) co_return fail(response.error());
    std::string body;
    std::size_t largest = 0;
    for (;;) {
      auto piece = co_await response->chunk();
      if (!piece) co_return fail(piece.error());
      if (!*piece) break;
      largest = std::max(largest, (*piece)->size());
      body += **piece;
      // Sleeping through the first 2 MiB lets the network run ahead, so the unread limit is
      // reached and the transfer has to be paused and resumed. After that the reader runs at full
      // speed.
      if (body.size() < (2u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    co_return std::pair(std::move(body), largest);
  });
  ASSERT_TRUE(outcome) << error_to_string(outcome.error());
  EXPECT_TRUE(outcome->first == big);
  // A piece cannot be larger than what was waiting unread, which is at most k_unread_limit (1 MiB)
  // plus one receive. The bound of 2 MiB leaves room for that, yet is far below the 8 MiB body.
  EXPECT_LE(outcome->second, std::size_t{2} << 20);
}

TEST_F(HttpClientTest, BodyThatBreaksOffFailsAfterTheBytesThatArrived) {
  server_.on_get("/short", [](const httplib::Request&, httplib::Response& res) {
    // States 1000 bytes but delivers 500, so the client can tell the early close from a regular
    // end of the body.
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(std::string(500, 'a').data(), 500);
                               return false;  // drops the connection
                             });
  });
  auto outcome = run([&]() -> runtime::Task<Result<std::string>> {
    auto response = co_await client_->send(Request::get(server_.url("/short")));
    if (!response) co_return fail(response.error());
    std::string body;
    for (;;) {
      auto piece = co_await response->chunk();
      // Puts the count of bytes received into the error, so the one comparison below shows both
      // that all 500 bytes were given first and what the failure was.
      if (!piece)
        co_return fail(make_error(fmt::format("after {} bytes", body.size()), piece.error()));
      if (!*piece) co_return body;
      body += **piece;
    }
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(error_to_string(outcome.error()),
            "after 500 bytes: error reading response body: "
            "transfer closed with 500 bytes remaining to read");
}

TEST_F(HttpClientTest, DroppingAResponseMidBodyClosesTheConnection) {
  std::atomic<bool> client_gone{false};
  server_.on_get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       const std::string block(64 << 10, 'z');
                                       // Writes until a write fails, which happens once the
                                       // client's side of the connection is closed; the body has
                                       // no end of its own.
                                       while (sink.write(block.data(), block.size())) {
                                       }
                                       client_gone = true;
                                       return false;
                                     });
  });
  auto first = run([&]() -> runtime::Task<Result<std::size_t>> {
    // The response lives in the coroutine's frame, so returning after the first piece destroys it
    // with the body unfinished. That is the drop this test is about.
    auto response = co_await client_->send(Request::get(server_.url("/endless")));
    if (!response) co_return fail(response.error());
    auto piece = co_await response->chunk();
    if (!piece || !*piece) co_return fail("no body");
    co_return (*piece)->size();
  });
  ASSERT_TRUE(first) << error_to_string(first.error());
  // The close reaches the server's thread some time after the drop, so it is polled for, 1000
  // times 10 ms or about 10 s at most, and the loop ends as soon as it is seen.
  for (int i = 0; i < 1000 && !client_gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(client_gone.load());
  // Aborting one transfer must leave the client usable for the next request.
  EXPECT_EQ(get_text(Request::get(server_.url("/echo"))), Result<std::string>("echoed"));
}

TEST_F(HttpClientTest, PostSendsItsBodyWithoutExpectOrAnUnaskedContentType) {
  // The handler runs on a thread of the server while the test reads the list on its own, so both
  // take this lock.
  std::mutex mutex;
  std::vector<std::string> bodies;
  server_.on_post("/api", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    bodies.push_back(req.body);
    res.set_content("{}", "application/json");
  });
  auto with_type = Request::post(server_.url("/api"));
  with_type.set_header("Content-Type", "application/json")
      .set_body(R"({"label":"Kelvra on Windows"})");
  ASSERT_TRUE(get_text(std::move(with_type)));
  auto seen = server_.last("/api");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_FALSE(seen->header("Expect"));

  ASSERT_TRUE(get_text(Request::post(server_.url("/api"))));
  seen = server_.last("/api");
  ASSERT_TRUE(seen);
  // Left to itself, curl labels a POST as application/x-www-form-urlencoded; this holds that the
  // client suppresses that label when the request sets no type.
  EXPECT_FALSE(seen->header("Content-Type"));
  // A POST without set_body still states a length of zero, so the server knows at once that no
  // body follows.
  EXPECT_EQ(seen->header("Content-Length"), "0");
  std::lock_guard lock(mutex);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"label":"Kelvra on Windows"})", ""}));
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuiltFailUnsent) {
  struct Case {
    std::string url;
    Header header;
    // A regular expression that must match the whole error text. Only the malformed address uses a
    // wildcard, as its cause is not pinned to one wording.
    std::string text_pattern;
  };
  // The line break in the first value would end the header and start a second one, X-Injected, if
  // it were sent as it stands.
  const Case cases[] = {
      {server_.url("/echo"),
       {"Authorization", "Bearer abc\r\nX-Injected: 1"},
       "builder error: invalid value for header Authorization"},
      {server_.url("/echo"), {"Bad Name", "x"}, "builder error: invalid header name"},
      {"ftp://127.0.0.1/file", {"Accept", "*/*"}, "builder error: URL scheme is not http or https"},
      {"no address at all", {"Accept", "*/*"}, "builder error: .+"},
  };
  for (const Case& c : cases) {
    auto request = Request::get(c.url);
    request.set_header(c.header.name, c.header.value);
    auto outcome = get_text(std::move(request));
    ASSERT_FALSE(outcome) << c.url;
    const std::string text = error_to_string(outcome.error());
    EXPECT_TRUE(std::regex_match(text, std::regex(c.text_pattern))) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos) << "a header value never shows: " << text;
  }
  // The first two cases have a valid address on this server, so an empty log shows that they were
  // stopped before sending and not merely reported as failed.
  EXPECT_TRUE(server_.log().empty());
}

// Windows (Schannel) checks revocation only as far as its servers answer, so
// that networks which block them do not fail every request; the platform test
// holds that Windows asks for it.
TEST(HttpTransport, RevocationIsBestEffortExactlyWhereThePlatformAsks) {
  EXPECT_EQ(tls_ssl_options(),
            platform::tls_revocation_best_effort() ? long{CURLSSLOPT_REVOKE_BEST_EFFORT} : 0L);
}

TEST(HttpTransport, FailuresWithoutAnAnswerNameTheAddressAndTheCause) {
  testing::clear_proxy_env();
  auto client = http_client();
  ASSERT_TRUE(client);
  // The head is read before closing because closing a socket with unread input can reset the
  // connection, and curl would then report a different error than an empty reply.
  RawServer closes_at_once([](testing::Socket connection) {
    testing::read_head(connection);
    testing::close_socket(connection);
  });
  const int refused_port = testing::unused_port();
  struct Case {
    std::string url;
    std::string pattern;
  };
  // The connect time varies from run to run, hence the digits pattern. The second address carries
  // a user and password, and the expected text shows them left out of the error.
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/x", refused_port),
       fmt::format(
           R"(error sending request for url \(http://127\.0\.0\.1:{}/x\): )"
           R"(Failed to connect to 127\.0\.0\.1 port {} after \d+ ms: Couldn't connect to server)",
           refused_port, refused_port)},
      {fmt::format("http://user:pw@127.0.0.1:{}/x", closes_at_once.port()),
       fmt::format(
           R"(error sending request for url \(http://127\.0\.0\.1:{}/x\): Empty reply from server)",
           closes_at_once.port())},
  };
  for (const Case& c : cases) {
    auto outcome = run([&]() -> runtime::Task<Result<int>> {
      auto response = co_await client->send(Request::get(c.url));
      if (!response) co_return fail(response.error());
      co_return response->status();
    });
    ASSERT_FALSE(outcome) << c.url;
    const std::string text = error_to_string(outcome.error());
    EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;
  }
}

// A listener whose queue of waiting connections is full: the system drops
// further connection attempts, so connecting neither succeeds nor fails.
class FullListener {
 public:
  FullListener() {
    // Nothing else assigns port_, so this call has to write the chosen port into it before the
    // fillers can connect there.
    listener_ = testing::loopback_socket(port_, 0);
    // Fill the queue; nothing is ever accepted.
    for (int i = 0; i < 4; ++i) fillers_.push_back(testing::connect_without_waiting(port_));
    // The fillers were started without waiting for them; the pause gives them time to take their
    // places in the queue before the test's own attempt arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The destructor closes the sockets, so a copy would close the same ones twice.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  // The fillers stay open until here, because they are what keeps the queue full for as long as
  // the test runs.
  ~FullListener() {
    for (const testing::Socket filler : fillers_) testing::close_socket(filler);
    testing::close_socket(listener_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  testing::Socket listener_ = testing::k_no_socket;
  int port_ = 0;
  std::vector<testing::Socket> fillers_;
};

TEST(HttpTransport, AConnectionNotMadeInTimeFails) {
  testing::clear_proxy_env();
  // Only the connect limit is short. The stall limit of 60 s and the default answer limit of 120 s
  // are far off, so a failure within the test can only be this one.
  auto client = http_client(ClientLimits{.connect = std::chrono::milliseconds(300),
                                         .stall = std::chrono::milliseconds(60'000)});
  ASSERT_TRUE(client);
  FullListener full;
  const std::string url = fmt::format("http://127.0.0.1:{}/x", full.port());
  auto outcome = run([&]() -> runtime::Task<Result<int>> {
    auto response = co_await client->send(Request::get(url));
    if (!response) co_return fail(response.error());
    co_return response->status();
  });
  ASSERT_FALSE(outcome);
  // 300 ms is no whole number of seconds, so the limit is written in milliseconds.
  EXPECT_EQ(error_to_string(outcome.error()),
            fmt::format("error sending request for url ({}): the connection was not made within "
                        "300 ms",
                        url));
}

// A server that answers with `head` and then sends `pieces` one at a time,
// `gap` apart, for as long as the client listens.
RawServer trickling_server(std::string head, std::vector<std::string> pieces,
                           std::chrono::milliseconds gap) {
  return RawServer(
      [head = std::move(head), pieces = std::move(pieces), gap](testing::Socket connection) {
        (void)testing::read_head(connection);
        // Turns false at the first send that fails. Once the client has given up, the remaining
        // pieces and their waits are skipped, so the server need not sit out its whole schedule.
        bool listening = testing::send_all(connection, head);
        for (const std::string& piece : pieces) {
          if (!listening) break;
          // The wait stands before the send, so the first piece too comes one gap after the head.
          std::this_thread::sleep_for(gap);
          listening = testing::send_all(connection, piece);
        }
        testing::close_socket(connection);
      });
}

// The counterpart of the fixture's get_text for tests that make a client with limits of their own.
Result<std::string> read_whole(const HttpClient& client, Request request) {
  return run([&]() -> runtime::Task<Result<std::string>> {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return fail(response.error());
    co_return co_await response->text();
  });
}

// An answer read whole (a JSON one) must have ended by its deadline, from
// the request on, however steadily it trickles; one read as a stream (a
// download) keeps only the stall limit.
TEST(HttpTransport, AnAnswerReadWholeEndsAtItsDeadlineAStreamedOneDoesNot) {
  testing::clear_proxy_env();
  // A byte every 50 ms stays well inside the 2 s stall limit, so only the answer limit can cut the
  // reading, after about 12 of the 40 bytes.
  const ClientLimits limits{.connect = std::chrono::milliseconds(30'000),
                            .stall = std::chrono::milliseconds(2'000),
                            .answer = std::chrono::milliseconds(600)};
  auto client = http_client(limits);
  ASSERT_TRUE(client);
  const std::vector<std::string> bytes(40, "x");  // 40 bytes 50 ms apart: 2 s in all
  {
    RawServer server =
        trickling_server("HTTP/1.1 200 OK\r\nContent-Length: 40\r\nConnection: close\r\n\r\n",
                         bytes, std::chrono::milliseconds(50));
    const std::string url = fmt::format("http://127.0.0.1:{}/catalog.json", server.port());
    auto whole = read_whole(*client, Request::get(url));
    ASSERT_FALSE(whole);
    EXPECT_EQ(error_to_string(whole.error()),
              "error reading response body: the answer did not end within 600 ms");

    auto streamed = run([&]() -> runtime::Task<Result<std::string>> {
      // The same 2 s answer, over three times the answer limit, must now arrive complete. It is
      // read with chunk() because bytes() keeps the deadline even for a request that streams its
      // body.
      auto response = co_await client->send(Request::get(url).stream_body());
      if (!response) co_return fail(response.error());
      std::string body;
      for (;;) {
        auto piece = co_await response->chunk();
        if (!piece) co_return fail(piece.error());
        if (!*piece) co_return body;
        body += **piece;
      }
    });
    ASSERT_TRUE(streamed) << error_to_string(streamed.error());
    EXPECT_EQ(*streamed, std::string(40, 'x'));
  }
  {
    // Header lines that each come in time, but never an end to the head.
    std::vector<std::string> lines(40, "X-Slow: 1\r\n");
    RawServer server =
        trickling_server("HTTP/1.1 200 OK\r\n", lines, std::chrono::milliseconds(50));
    const std::string url = fmt::format("http://127.0.0.1:{}/releases", server.port());
    // Each complete header line counts as progress, so the stall limit stays quiet and the
    // deadline strikes. As the head never ended, the failure comes from send() and reads as an
    // error of sending, not of reading the body.
    auto whole = read_whole(*client, Request::get(url));
    ASSERT_FALSE(whole);
    EXPECT_EQ(error_to_string(whole.error()),
              fmt::format("error sending request for url ({}): the answer did not end within "
                          "600 ms",
                          url));
  }
}

// The stall limit's text says what did not come: curl hands the head over
// line by line, so a line trickled byte by byte is a head with no complete
// line, not a server that sent nothing.
TEST(HttpTransport, TheStallTextSaysWhatDidNotCome) {
  testing::clear_proxy_env();
  // The answer limit keeps its default of 120 s, so the stall limit is the one that acts.
  auto client = http_client(ClientLimits{.connect = std::chrono::milliseconds(30'000),
                                         .stall = std::chrono::milliseconds(500)});
  ASSERT_TRUE(client);
  const std::vector<std::string> bytes(60, "a");  // one every 50 ms, for 3 s
  {
    // The status line arrives complete, then the X-Slow line grows by one letter every 50 ms and
    // never ends. The 3 s of letters outlast the 500 ms limit, so the server is still sending when
    // it strikes.
    RawServer server =
        trickling_server("HTTP/1.1 200 OK\r\nX-Slow: ", bytes, std::chrono::milliseconds(50));
    const std::string url = fmt::format("http://127.0.0.1:{}/catalog.json", server.port());
    auto whole = read_whole(*client, Request::get(url));
    ASSERT_FALSE(whole);
    EXPECT_EQ(error_to_string(whole.error()),
              fmt::format("error sending request for url ({}): the server sent no complete "
                          "header line for 500 ms",
                          url));
  }
  {
    // A chunked body whose next chunk's size line never ends.
    RawServer server = trickling_server(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1;x=", bytes,
        std::chrono::milliseconds(50));
    const std::string url = fmt::format("http://127.0.0.1:{}/catalog.json", server.port());
    // The head and a first chunk, "ab", are complete, so send() succeeds and the failure belongs
    // to the body. After "1;x=" each letter only lengthens a chunk extension, which is framing and
    // not body data, so the stall clock keeps running.
    auto whole = read_whole(*client, Request::get(url));
    ASSERT_FALSE(whole);
    EXPECT_EQ(error_to_string(whole.error()),
              "error reading response body: the server sent no body data for 500 ms");
  }
}

// Certificates are checked against the public roots: a server with a
// self-signed certificate is refused before anything is sent.
TEST(HttpTransport, UntrustedCertificateIsRefused) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  GTEST_SKIP() << "the test's TLS server is httplib's over OpenSSL, which this build has not";
#else
  testing::clear_proxy_env();
  testing::TempFolder folder;
  const std::filesystem::path dir = folder.path();
  // Makes a throwaway key and a certificate signed by that same key, which no public root vouches
  // for. It needs the openssl command and a POSIX shell; the assertion below stops the test where
  // the command fails.
  const std::string make_cert = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-keyout '{0}/key.pem' -out '{0}/cert.pem' >/dev/null 2>&1",
      platform::path_text(dir));
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  std::atomic<int> answered{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    answered.fetch_add(1);
    res.set_content("secret", "text/plain");
  });
  // The port is bound before the thread starts, so it is known for the address;
  // listen_after_bind() then blocks, which is why it has a thread to itself.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto client = http_client();
  ASSERT_TRUE(client);
  const std::string url = fmt::format("https://127.0.0.1:{}/", port);
  auto outcome = run([&]() -> runtime::Task<Result<int>> {
    auto response = co_await client->send(Request::get(url));
    if (!response) co_return fail(response.error());
    co_return response->status();
  });
  server.stop();
  // Once the listening thread has ended, no handler can still raise the counter, so the zero
  // checked below is final.
  thread.join();
  ASSERT_FALSE(outcome);
  const std::string text = error_to_string(outcome.error());
  // Only the beginning is compared, since the detail after it is worded by the TLS library.
  EXPECT_TRUE(text.starts_with(
      fmt::format("error sending request for url ({}): SSL certificate problem", url)))
      << text;
  EXPECT_EQ(answered.load(), 0);
#endif
}

TEST(HttpTransport, ProxyFromTheEnvironmentIsUsed) {
  testing::clear_proxy_env();
  std::mutex mutex;
  std::string request_line;
  RawServer proxy([&](testing::Socket connection) {
    std::string seen = testing::read_head(connection);
    {
      // The line is stored before the answer goes out, so it is in place when the client's request
      // completes. The inner scope releases the lock before the network calls.
      std::lock_guard lock(mutex);
      request_line = seen.substr(0, seen.find("\r\n"));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
    testing::send_all(connection, answer);
    testing::close_socket(connection);
  });
  // The name is in lower case on purpose of the protocol: curl reads http_proxy but ignores
  // HTTP_PROXY for plain http addresses.
  testing::set_env("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
  auto client = http_client();
  ASSERT_TRUE(client);
  auto outcome = run([&]() -> runtime::Task<Result<std::string>> {
    // Names under .invalid never resolve, so an answer can only have come through the proxy.
    auto response = co_await client->send(Request::get("http://catalog.example.invalid/c.json"));
    if (!response) co_return fail(response.error());
    co_return co_await response->text();
  });
  // Unset before the checks, so that even a failing test leaves no proxy behind for others in the
  // same process.
  testing::set_env("http_proxy", std::nullopt);
  EXPECT_EQ(outcome, Result<std::string>("proxied"));
  std::lock_guard lock(mutex);
  // A proxy is sent the full address in the request line, where a server asked directly would see
  // just "/c.json".
  EXPECT_EQ(request_line, "GET http://catalog.example.invalid/c.json HTTP/1.1");
}

TEST(HttpTransport, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
  testing::clear_proxy_env();
  // A listener with a deep backlog that answers each request with its path's
  // number (httplib's backlog of 5 would make the burst wait on SYN retries).
  RawServer server([](testing::Socket connection) {
    const std::string head = testing::read_head(connection);
    // Steps over the three characters of "/n/" and reads up to the next space: in "GET /n/17
    // HTTP/1.1" the number starts at index 7 and is "17".
    const auto start = head.find("/n/") + 3;
    const std::string number = head.substr(start, head.find(' ', start) - start);
    const std::string answer =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                    number.size(), number);
    testing::send_all(connection, answer);
    testing::close_socket(connection);
  });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  constexpr int k_count = 200;
  std::atomic<int> right{0};
  std::latch done(k_count);
  // The task may still be running after the loop has moved on, so n is passed by value. The root,
  // counter and latch are references, which holds because the test waits on the latch before its
  // locals go away.
  auto one = [](const std::string& root, int n, std::atomic<int>& ok,
                std::latch& finished) -> runtime::Task<void> {
    auto client = http_client();
    if (client) {
      auto response = co_await client->send(Request::get(root + "/n/" + std::to_string(n)));
      if (response) {
        auto text = co_await response->text();
        if (text && *text == std::to_string(n)) ok.fetch_add(1);
      }
    }
    // Reached on success and on each handled failure alike, as no branch above returns early; a
    // request that skipped it would leave the test waiting for ever.
    finished.count_down();
  };
  for (int i = 0; i < k_count; ++i) runtime::spawn(one(base, i, right, done));
  done.wait();
  EXPECT_EQ(right.load(), k_count);
}

// The smallest record that can fail to read: one required string. The equality lets whole results
// be compared.
struct Probe {
  std::string name;
  friend bool operator==(const Probe&, const Probe&) = default;
};
constexpr auto describe(json::Tag<Probe>) {
  return json::record<Probe>("Probe", json::required("name", &Probe::name));
}

// An answer read as a record: a body that does not read as one fails with the
// client's decode error over the reader's own message.
TEST(JsonBody, AnswerThatIsNotTheRecordFailsAsADecodeError) {
  testing::clear_proxy_env();
  testing::HttpServer server;
  // In order: a valid record, a member of the wrong type, text that is no JSON, and an empty body.
  // The index in the path selects which one is served.
  const std::string bodies[] = {R"({"name": "grade-kit"})", R"({"name": 5})", "<html></html>", ""};
  server.on_get(R"(/body/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(bodies[std::stoi(req.matches[1])], "application/json");
  });
  server.start();
  auto client = http_client();
  ASSERT_TRUE(client);
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    auto read = testing::run([&]() -> runtime::Task<Result<Probe>> {
      auto response = co_await client->send(Request::get(server.url("/body/" + std::to_string(i))));
      if (!response) co_return fail(response.error());
      co_return co_await json_body<Probe>(*response);
    });
    // Reads the same text directly, so the expectation follows the reader's own wording. What is
    // pinned here is that json_body gives the same value, or the same error behind the decode
    // prefix.
    auto expected = json::from_text<Probe>(bodies[i]);
    if (expected) {
      EXPECT_EQ(read, expected) << bodies[i];
    } else {
      ASSERT_FALSE(read) << bodies[i];
      EXPECT_EQ(error_to_string(read.error()),
                "error decoding response body: " + error_to_string(expected.error()));
    }
  }
}

}  // namespace
}  // namespace kelvra::net
