// Loopback servers of the HTTP tests: an in-process HTTP server that logs
// what it was sent, a raw TCP listener for answers no HTTP server gives, and
// a way to run a task to its end from a test. They build for Linux and for
// Windows.
#pragma once

// httplib brings the system's socket headers (Winsock on Windows, where it
// also starts Winsock for the process).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runtime/runtime.h"
#include "testing/folder.h"

namespace kelvra::testing {

// Runs `make()`'s task on the runtime and waits for it. `make` may capture by
// reference: it outlives the task.
template <class F>
auto run(F make) {
  return runtime::block_on(make());
}

// ---- Loopback sockets -------------------------------------------------------

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket k_no_socket = INVALID_SOCKET;
inline void close_socket(Socket socket) { ::closesocket(socket); }
#else
using Socket = int;
inline constexpr Socket k_no_socket = -1;
inline void close_socket(Socket socket) { ::close(socket); }
#endif

// A TCP socket bound to 127.0.0.1 on a free port, listening with this
// backlog when one is given; `port` is set to its port.
inline Socket loopback_socket(int& port, std::optional<int> backlog = std::nullopt) {
  const Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (backlog) ::listen(socket, *backlog);
  socklen_t size = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return socket;
}

// Starts connecting to a loopback port without waiting for the connection.
inline Socket connect_without_waiting(int port) {
  const Socket socket = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
  u_long non_blocking = 1;
  ::ioctlsocket(socket, FIONBIO, &non_blocking);
#else
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return socket;
}

// Sends every byte of `text`, or as many as the peer takes; false when the
// peer has gone (without the signal POSIX raises for that).
inline bool send_all(Socket socket, std::string_view text) {
#ifdef _WIN32
  constexpr int k_flags = 0;
#else
  constexpr int k_flags = MSG_NOSIGNAL;
#endif
  while (!text.empty()) {
    const auto sent = ::send(socket, text.data(), static_cast<int>(text.size()), k_flags);
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

struct SeenRequest {
  std::string method;
  std::string path;
  std::string version;
  httplib::Headers headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
  }
  std::size_t count(const std::string& name) const { return headers.count(name); }
};

// An httplib server on 127.0.0.1 with a free port, logging every request.
class HttpServer {
 public:
  HttpServer() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      log_.push_back(SeenRequest{req.method, req.path, req.version, req.headers, req.body});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~HttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void on_get(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Get(pattern, std::move(handler));
  }
  void on_post(const std::string& pattern, httplib::Server::Handler handler) {
    server_.Post(pattern, std::move(handler));
  }

  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string url(const std::string& path) const { return base_url() + path; }
  // The same server under another host name.
  std::string other_host_url(const std::string& path) const {
    return fmt::format("http://localhost:{}{}", port_, path);
  }

  std::vector<SeenRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  // The newest request for exactly this path.
  std::optional<SeenRequest> last(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if (it->path == path) return *it;
    }
    return std::nullopt;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> log_;
};

// A TCP listener on 127.0.0.1 that hands each accepted connection to `serve`.
class RawServer {
 public:
  explicit RawServer(std::function<void(Socket)> serve) : serve_(std::move(serve)) {
    listener_ = loopback_socket(port_, SOMAXCONN);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd waiting{listener_, POLLIN, 0};
#ifdef _WIN32
        const int ready = ::WSAPoll(&waiting, 1, 20);
#else
        const int ready = ::poll(&waiting, 1, 20);
#endif
        if (ready < 0 || stopping_) return;
        if (!(waiting.revents & POLLIN)) continue;
        const Socket connection = ::accept(listener_, nullptr, nullptr);
        if (connection != k_no_socket) serve_(connection);
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    close_socket(listener_);
  }
  int port() const { return port_; }

 private:
  std::function<void(Socket)> serve_;
  Socket listener_ = k_no_socket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads from a connection up to the blank line that ends a request's head.
inline std::string read_head(Socket socket) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

// A loopback port on which nothing listens.
inline int unused_port() {
  int port = 0;
  close_socket(loopback_socket(port));
  return port;
}

}  // namespace kelvra::testing
