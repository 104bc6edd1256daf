#include "testing/test_server_client.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "scenario_json.h"
#include "testing/folder.h"
#include "testing/test_server_process.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using test_server::obj;
using test_server::str_member;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string value_text(const Value& v, std::string_view key) {
  return str_member(v, key).value_or("");
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

fs::path bin_path(std::string_view program) {
  return bin_dir() / platform::path_from_text(program_file_name(program));
}

Result<TestServer> TestServer::start(const fs::path& scenario, std::optional<int> port) {
  auto started = process::start_server(scenario, port, std::chrono::seconds(20));
  if (!started) return fail(started.error());
  TestServer server(started->child, started->link, 0);
  const std::string& line = started->first_line;
  constexpr std::string_view k_prefix = "listening on 127.0.0.1:";
  if (line.rfind(k_prefix, 0) != 0) {
    return fail(fmt::format("unexpected first line from kelvra-test-server: \"{}\"", line));
  }
  server.port_ = std::atoi(line.c_str() + k_prefix.size());
  return server;
}

TestServer::TestServer(TestServer&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      link_(std::exchange(other.link_, -1)),
      port_(other.port_) {}

TestServer& TestServer::operator=(TestServer&& other) noexcept {
  if (this != &other) {
    stop();
    child_ = std::exchange(other.child_, -1);
    link_ = std::exchange(other.link_, -1);
    port_ = other.port_;
  }
  return *this;
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (child_ == -1) return;
  process::stop_server(std::exchange(child_, -1), std::exchange(link_, -1));
}

std::string TestServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string TestServer::url(std::string_view path) const { return base_url() + std::string(path); }

std::string TestServer::other_host_url(std::string_view path) const {
  return fmt::format("http://localhost:{}{}", port_, path);
}

Result<std::string> TestServer::control(std::string_view path,
                                        std::optional<std::string_view> body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  std::string full = "/__control" + std::string(path);
  httplib::Result res =
      body ? client.Post(full, std::string(*body), "application/json") : client.Get(full);
  if (!res) {
    return fail(
        fmt::format("control request {} failed: {}", full, httplib::to_string(res.error())));
  }
  if (res->status < 200 || res->status > 299) {
    return fail(fmt::format("control request {} answered {}: {}", full, res->status, res->body));
  }
  return res->body;
}

namespace {

Result<Value> control_json(TestServer& server, std::string_view path,
                           std::optional<Value> body = std::nullopt) {
  std::optional<std::string> text;
  if (body) text = json::write_compact(*body);
  auto answer = server.control(path, text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!answer) return tl::unexpected(answer.error());
  auto value = json::parse(*answer);
  if (!value) return fail(make_error("control answer is not JSON", value.error()));
  return std::move(*value);
}

DeviceCode device_from(const Value& v) {
  return DeviceCode{.device_code = value_text(v, "device_code"),
                    .user_code = value_text(v, "user_code"),
                    .label = value_text(v, "label"),
                    .state = value_text(v, "state"),
                    .email = value_text(v, "email"),
                    .token = value_text(v, "token")};
}

}  // namespace

Result<void> TestServer::set_fault(const Fault& fault) {
  json::Object o;
  o.set("path", fault.path);
  if (fault.latency_ms > 0) o.set("latency_ms", fault.latency_ms);
  if (fault.status) o.set("status", *fault.status);
  if (fault.body) o.set("body", *fault.body);
  o.set("content_type", fault.content_type);
  if (fault.cut_after) o.set("cut_after", *fault.cut_after);
  if (fault.no_length) o.set("no_length", true);
  if (fault.content_length) o.set("content_length", *fault.content_length);
  if (fault.times) o.set("times", *fault.times);
  if (fault.gather > 0) o.set("gather", fault.gather);
  if (fault.piece_bytes > 0) o.set("piece_bytes", fault.piece_bytes);
  if (fault.piece_delay_ms > 0) o.set("piece_delay_ms", fault.piece_delay_ms);
  if (fault.stall_after) o.set("stall_after", *fault.stall_after);
  if (fault.stall_after) o.set("stall_ms", fault.stall_ms);
  if (fault.second_length) o.set("second_length", *fault.second_length);
  if (fault.pad_to) o.set("pad_to", *fault.pad_to);
  auto answer = control_json(*this, "/fault", Value(std::move(o)));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

Result<void> TestServer::clear_fault(std::string_view path) {
  auto answer = control_json(*this, "/fault/clear", obj({{"path", Value(path)}}));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

Result<void> TestServer::clear_faults() {
  auto answer = control_json(*this, "/fault/clear", obj({}));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

Result<std::vector<LoggedRequest>> TestServer::requests() {
  auto answer = control_json(*this, "/log");
  if (!answer) return tl::unexpected(answer.error());
  std::vector<LoggedRequest> out;
  for (const Value& entry : test_server::arr_items(*answer)) {
    LoggedRequest r{.method = value_text(entry, "method"),
                    .path = value_text(entry, "path"),
                    .query = value_text(entry, "query"),
                    .target = value_text(entry, "target"),
                    .headers = {},
                    .body = value_text(entry, "body")};
    if (const Value* headers = entry.find("headers"); headers && headers->if_object()) {
      for (const auto& [name, value] : *headers->if_object()) {
        if (const auto* text = value.if_string()) r.headers[name] = *text;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<LoggedRequest>> TestServer::requests_under(std::string_view prefix) {
  auto all = requests();
  if (!all) return all;
  std::erase_if(*all, [&](const LoggedRequest& r) { return r.path.rfind(prefix, 0) != 0; });
  return all;
}

Result<void> TestServer::reset_log() {
  auto answer = control_json(*this, "/log/reset", obj({}));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

Result<void> TestServer::put_release(std::string_view repo, std::string_view release_json) {
  auto release = json::parse(release_json);
  if (!release) return fail(make_error("release is not JSON", release.error()));
  auto answer = control_json(*this, "/release",
                             obj({{"repo", Value(repo)}, {"release", std::move(*release)}}));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

Result<DeviceCode> TestServer::confirm_device(std::string_view email, std::string_view code) {
  auto answer =
      control_json(*this, "/device/confirm", obj({{"email", Value(email)}, {"code", Value(code)}}));
  if (!answer) return tl::unexpected(answer.error());
  return device_from(*answer);
}

Result<void> TestServer::expire_device(std::string_view code) {
  auto answer = control_json(*this, "/device/expire", obj({{"code", Value(code)}}));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

Result<std::vector<DeviceCode>> TestServer::devices() {
  auto answer = control_json(*this, "/devices");
  if (!answer) return tl::unexpected(answer.error());
  std::vector<DeviceCode> out;
  for (const Value& v : test_server::arr_items(*answer)) out.push_back(device_from(v));
  return out;
}

Result<void> TestServer::reset() {
  auto answer = control_json(*this, "/reset", obj({}));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

}  // namespace kelvra::testing
