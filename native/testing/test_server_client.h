// Starts kelvra-test-server as a child process and talks to its control
// routes, so every test reaches the loopback server the same way.
//
//   auto server = kelvra::testing::TestServer::start(scenario_dir);
//   ASSERT_TRUE(server) << kelvra::error_to_string(server.error());
//   std::string list = server->url("/gh/repos/studio/grade/releases?per_page=100");
//   ...
//   auto log = server->requests();
//
// The child is stopped when the TestServer is destroyed, and also when the
// test process dies (it gets SIGTERM when its parent goes away). A Windows
// test under Wine starts the build machine's Linux server the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvra::testing {

// What the server does instead of, or on top of, the normal answer of a
// route. A fault applies to every request whose path equals `path`, or,
// when `path` ends in "*", whose path begins with what stands before it
// ("*" alone matches every route outside /__control).
struct Fault {
  std::string path{};
  int latency_ms = 0;                 // wait before answering
  std::optional<int> status{};        // answer this status ...
  std::optional<std::string> body{};  // ... with this body instead
  std::string content_type = "application/json";
  std::optional<std::uint64_t> cut_after{};       // send only N body bytes, then close
  bool no_length = false;                         // chunked, no Content-Length
  std::optional<std::uint64_t> content_length{};  // state this length, send the whole body
  std::optional<int> times{};                     // apply to the next N requests only
  int gather = 0;  // hold each request until N are being answered at once (30 s at most)
  std::size_t piece_bytes = 0;                 // send the body in pieces of this size (256 KiB) ...
  int piece_delay_ms = 0;                      // ... waiting this long between two pieces
  std::optional<std::uint64_t> stall_after{};  // send N body bytes, then nothing ...
  int stall_ms = 60'000;                       // ... for this long, then close
  std::optional<std::uint64_t> second_length{};  // a second Content-Length header
  std::optional<std::uint64_t> pad_to{};         // the body padded with spaces to N bytes
};

// One request as the server saw it. Header names are lower-cased.
struct LoggedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string query;   // raw, without the "?"; empty when none
  std::string target;  // the raw request target
  std::map<std::string, std::string> headers;
  std::string body;

  // The value of a header (any letter case), or none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A device code as the server holds it.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string label;  // the label the launcher sent
  std::string state;  // "pending", "confirmed", "expired" or "used"
  std::string email;
  std::string token;
};

class TestServer {
 public:
  // Starts build/bin/kelvra-test-server (found through KELVRA_BIN_DIR) on a
  // free port, or on `port` when given, and waits for its first line.
  [[nodiscard]] static Result<TestServer> start(const std::filesystem::path& scenario,
                                                std::optional<int> port = std::nullopt);

  TestServer(TestServer&& other) noexcept;
  TestServer& operator=(TestServer&& other) noexcept;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT": what settings.json's accountUrl points at.
  [[nodiscard]] std::string base_url() const;
  // base_url() followed by `path`.
  [[nodiscard]] std::string url(std::string_view path) const;
  // The same server under the name "localhost": a different host for the
  // client, so cross-host rules (no token on another host) can be tested.
  [[nodiscard]] std::string other_host_url(std::string_view path) const;

  // Stops the server now (e.g. to test an unreachable account server).
  void stop();

  // ---- Control requests ----------------------------------------------------
  [[nodiscard]] Result<void> set_fault(const Fault& fault);
  [[nodiscard]] Result<void> clear_fault(std::string_view path);
  [[nodiscard]] Result<void> clear_faults();

  // Every request since the start or the last reset, oldest first (control
  // requests are not logged).
  [[nodiscard]] Result<std::vector<LoggedRequest>> requests();
  // Only the requests whose path begins with `prefix`.
  [[nodiscard]] Result<std::vector<LoggedRequest>> requests_under(std::string_view prefix);
  [[nodiscard]] Result<void> reset_log();

  // Adds a release to `repo` ("owner/name") in front of its list, or
  // replaces the release with the same tag_name in place: a newer version
  // published. `release_json` is a release object as in releases.json.
  [[nodiscard]] Result<void> put_release(std::string_view repo, std::string_view release_json);

  // Confirms a device code for the user with this e-mail address (a user
  // of users.json, or a new one). An empty code confirms the newest
  // pending one. Gives the code with its token.
  [[nodiscard]] Result<DeviceCode> confirm_device(std::string_view email,
                                                  std::string_view code = {});
  [[nodiscard]] Result<void> expire_device(std::string_view code = {});
  [[nodiscard]] Result<std::vector<DeviceCode>> devices();

  // Back to the scenario as loaded: releases, users, device codes, faults
  // and the log.
  [[nodiscard]] Result<void> reset();

  // A raw control request: POST when `body` is given, else GET. Gives the
  // answer body; a status outside 200-299 is an error.
  [[nodiscard]] Result<std::string> control(std::string_view path,
                                            std::optional<std::string_view> body = std::nullopt);

 private:
  TestServer(std::intptr_t child, std::intptr_t link, int port)
      : child_(child), link_(link), port_(port) {}

  // The system's handles of the server process (test_server_process.h).
  std::intptr_t child_ = -1;
  std::intptr_t link_ = -1;
  int port_ = 0;
};

// The path of a program in build/bin by its name without suffix, e.g. the
// server (Windows: its .exe).
[[nodiscard]] std::filesystem::path bin_path(std::string_view program);

}  // namespace kelvra::testing
