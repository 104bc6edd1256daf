// Routes of the test server.
//
// Every request goes through one handler (`handle`) so that logging and
// faults apply the same way to every route. State lives behind one mutex;
// handlers copy what they need and never hold the lock while they wait
// (latency) or stream a body.
#include "server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "scenario_json.h"

namespace kelvra::test_server {
namespace {

namespace fs = std::filesystem;
using json::Value;

// More than the 256 requests at once that the launcher may have open
// (every app checked at the same time), with room for connections that
// still hold a thread.
constexpr std::size_t k_threads = 512;
constexpr int k_backlog = 1024;

// ---- Small text helpers ------------------------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t from, char sep = '/') {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A relative path inside the scenario: no "..", no absolute part.
std::optional<fs::path> inside(const fs::path& root, std::string_view relative) {
  const fs::path rel = platform::path_from_text(relative);
  if (rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return root / rel;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

std::string base64(std::string_view data) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(data[i])) << 16) |
                      (std::uint32_t(std::uint8_t(data[i + 1])) << 8) | std::uint8_t(data[i + 2]);
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += k_alphabet[(n >> 6) & 63];
    out += k_alphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(data[i])) << 16;
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(data[i])) << 16) |
                      (std::uint32_t(std::uint8_t(data[i + 1])) << 8);
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += k_alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---- Answers ---------------------------------------------------------------

// What a route answers before faults apply: a status, headers and a body
// that is either text in memory or a file streamed from disk.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
  std::optional<fs::path> file{};
  std::uint64_t file_size = 0;
  std::optional<std::string> location{};
};

Reply json_reply(int status, const Value& value) {
  return Reply{.status = status, .body = json::write_compact(value)};
}

Reply error_reply(int status, std::string_view message) {
  return json_reply(status, obj({{"error", Value(std::string(message))}}));
}

// GitHub's own form of a failed answer.
Reply github_error(int status, std::string_view message) {
  return json_reply(status, obj({{"message", Value(std::string(message))},
                                 {"documentation_url", Value("https://docs.github.com/rest")}}));
}

Reply html_reply(std::string_view title, std::string_view text) {
  return Reply{.content_type = "text/html; charset=utf-8",
               .body = fmt::format("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{}"
                                   "</title></head>\n<body><h1>{}</h1><p>{}</p></body></html>\n",
                                   title, title, text)};
}

struct FaultRule {
  std::string path;
  int latency_ms = 0;
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::optional<std::uint64_t> cut_after;
  bool no_length = false;
  std::optional<std::uint64_t> content_length;
  std::optional<int> times;
  int gather = 0;
  std::size_t piece_bytes = 0;
  int piece_delay_ms = 0;
  std::optional<std::uint64_t> stall_after;
  int stall_ms = 60'000;
  std::optional<std::uint64_t> second_length;
  std::optional<std::uint64_t> pad_to;
  // Shared by the copies each request takes of the rule.
  std::shared_ptr<std::atomic<bool>> gathered = std::make_shared<std::atomic<bool>>(false);

  [[nodiscard]] bool matches(std::string_view request_path) const {
    if (!path.empty() && path.back() == '*') {
      return starts_with(request_path, std::string_view(path).substr(0, path.size() - 1));
    }
    return request_path == path;
  }
};

struct Device {
  std::string device_code;
  std::string user_code;
  std::string label;
  std::string state = "pending";  // pending, confirmed, expired, used
  std::string email{};
  std::string token{};
};

struct AssetRef {
  std::string repo;
  std::string tag;
  std::string name;
  fs::path file;
  bool redirect = false;
};

// Everything a control request can change; `reset` puts back the copy
// made when the scenario was loaded.
struct State {
  std::map<std::string, std::vector<Value>> releases;  // repo -> release objects, list order
  std::vector<Value> users;                            // user objects of users.json
  std::set<std::string> revoked;                       // tokens signed out
  std::vector<Device> devices;
  std::vector<FaultRule> faults;
  std::deque<Value> log;
  std::uint64_t next_asset_id = 1000;
  int next_device = 1;
};

// ---- The server --------------------------------------------------------------

// A pool that starts small and adds a thread whenever a connection finds
// every thread busy, up to `max`: starting 512 threads up front would cost
// every test that starts a server a noticeable pause under the sanitizers.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max) : max_(max) {}
  ~GrowingPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(fn));
    // Idle threads that were woken but have not taken their job yet still
    // count as idle, so compare against the jobs waiting, not against zero.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      wake_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// httplib listens with a backlog of 5; a burst of a few hundred connections
// would then wait for SYN retries. Listening again on the bound socket
// raises the backlog (Linux allows it).
class WideServer : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_.load(), k_backlog); }
};

class ServerImpl final : public Server {
 public:
  ServerImpl(fs::path root, ScenarioData data) : root_(std::move(root)), settings_(data.settings) {
    initial_.releases = std::move(data.releases);
    initial_.users = std::move(data.users);
    for (auto& [repo, list] : initial_.releases) {
      for (auto& release : list) number_assets(initial_, release);
    }
    state_ = initial_;
  }

  Result<int> bind(int port) override {
    http_.new_task_queue = [] { return new GrowingPool(k_threads); };
    // One request a connection, closed after its answer: httplib waits for a
    // connection's next request by polling it every few milliseconds, so the
    // few hundred idle connections of a refresh (each check's client keeps
    // its own until the check ends) would take most of the machine from the
    // launcher it serves, where a real server keeps them for nothing.
    http_.set_keep_alive_max_count(1);
    http_.set_read_timeout(30);
    http_.set_write_timeout(120);
    http_.set_payload_max_length(64 * 1024 * 1024);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    http_.Get(".*", route);
    http_.Post(".*", route);
    http_.Put(".*", route);
    http_.Patch(".*", route);
    http_.Delete(".*", route);
    int bound = port;
    if (port == 0) {
      bound = http_.bind_to_any_port("127.0.0.1");
      if (bound < 0) return fail("couldn't bind 127.0.0.1 to a free port");
    } else if (!http_.bind_to_port("127.0.0.1", port)) {
      return fail(fmt::format("couldn't bind 127.0.0.1:{}", port));
    }
    http_.widen_backlog();
    base_ = fmt::format("http://127.0.0.1:{}", bound);
    other_base_ = fmt::format("http://localhost:{}", bound);
    return bound;
  }

  void run() override { http_.listen_after_bind(); }
  void stop() override { http_.stop(); }

 private:
  // ---- Dispatch ----------------------------------------------------------------

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (starts_with(req.path, "/__control/") || req.path == "/__control") {
      write(control(req), res, nullptr);
      return;
    }
    InFlight counting(*this);
    std::optional<FaultRule> fault = record_and_find_fault(req);
    if (fault && fault->latency_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->latency_ms));
    }
    if (fault && fault->gather > 0) {
      // Hold the request until that many are being answered at once (or a
      // while has passed), so a test can prove concurrency without timing.
      // Once the count is reached, every held request goes, also those that
      // look again only after the first ones have left.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fault->gathered->load() && std::chrono::steady_clock::now() < until) {
        if (in_flight_.load() >= fault->gather) {
          fault->gathered->store(true);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (fault && fault->status) {
      Reply reply{.status = *fault->status,
                  .content_type = fault->content_type,
                  .body = fault->body.value_or("")};
      write(reply, res, &*fault);
      return;
    }
    write(route(req), res, fault ? &*fault : nullptr);
  }

  // Counts the requests being answered, so tests can see how many the
  // server held at once.
  struct InFlight {
    explicit InFlight(ServerImpl& server) : server_(server) {
      int now = ++server_.in_flight_;
      int peak = server_.in_flight_peak_.load();
      while (now > peak && !server_.in_flight_peak_.compare_exchange_weak(peak, now)) {
      }
    }
    ~InFlight() { --server_.in_flight_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ServerImpl& server_;
  };

  std::optional<FaultRule> record_and_find_fault(const httplib::Request& req) {
    Value headers = obj({});
    for (const auto& [name, value] : req.headers) {
      // httplib adds these for its own bookkeeping; they never came in.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      obj_set(headers, lower(name), Value(value));
    }
    std::string query;
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    Value entry = obj({{"method", Value(req.method)},
                       {"path", Value(req.path)},
                       {"query", Value(query)},
                       {"target", Value(req.target)},
                       {"headers", std::move(headers)},
                       {"body", Value(req.body)}});
    std::lock_guard lock(mutex_);
    state_.log.push_back(std::move(entry));
    // The fault set last wins, so a test can narrow a broad one.
    for (auto it = state_.faults.rbegin(); it != state_.faults.rend(); ++it) {
      if (!it->matches(req.path)) continue;
      FaultRule rule = *it;
      if (it->times && --*it->times <= 0) state_.faults.erase(std::next(it).base());
      return rule;
    }
    return std::nullopt;
  }

  Reply route(const httplib::Request& req) {
    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    if (starts_with(path, "/gh/")) {
      if (!get) return github_error(404, "Not Found");
      return github(req);
    }
    if (path == "/api/device/start" && post) return device_start(req);
    if (path == "/api/device/poll" && post) return device_poll(req);
    if (path == "/api/me" && get) return me(req);
    if (path == "/api/requests" && post) return access_request(req);
    if (path == "/api/signout" && post) return sign_out(req);
    if (starts_with(path, "/api/")) return error_reply(404, "Not found");
    if (!get) return error_reply(405, "Method not allowed");
    if (path == "/") return html_reply("Kelvra account", "Your account and the apps you may use.");
    if (path == "/admin") return html_reply("Kelvra admin", "Access requests of every user.");
    if (path == "/device") {
      return html_reply("Confirm this device",
                        "Enter the code that Kelvra shows to sign in on this computer.");
    }
    if (starts_with(path, "/files/")) return plain_file("files", path.substr(7));
    if (starts_with(path, "/download/")) return browser_download(path.substr(10));
    if (path == "/redirect") return redirect(req);
    return error_reply(404, "Not found");
  }

  // ---- GitHub under /gh ----------------------------------------------------------

  Reply github(const httplib::Request& req) {
    // /gh/repos/{owner}/{repo}/...
    std::vector<std::string> parts = split_path(req.path);
    if (parts.size() < 5 || parts[1] != "repos") return github_error(404, "Not Found");
    std::string repo = parts[2] + "/" + parts[3];
    const std::string& what = parts[4];
    if (what == "releases" && parts.size() == 5) return release_list(repo);
    if (what == "releases" && parts.size() == 6 && parts[5] == "latest") {
      return latest_release(repo);
    }
    if (what == "releases" && parts.size() == 7 && parts[5] == "assets") {
      return asset(req, repo, parts[6]);
    }
    if (what == "contents" && parts.size() > 5) {
      std::string ref = req.has_param("ref") ? req.get_param_value("ref") : "main";
      return contents(req, repo, join(parts, 5), ref);
    }
    return github_error(404, "Not Found");
  }

  Reply release_list(const std::string& repo) {
    std::vector<Value> list;
    {
      std::lock_guard lock(mutex_);
      auto it = state_.releases.find(repo);
      if (it == state_.releases.end()) return github_error(404, "Not Found");
      list = it->second;
    }
    Value array = arr({});
    for (const auto& release : list) arr_push(array, public_release(repo, release));
    return with_base(json_reply(200, array));
  }

  Reply latest_release(const std::string& repo) {
    std::lock_guard lock(mutex_);
    auto it = state_.releases.find(repo);
    if (it == state_.releases.end()) return github_error(404, "Not Found");
    for (const auto& release : it->second) {
      if (bool_member(release, "draft") || bool_member(release, "prerelease")) continue;
      return with_base(json_reply(200, public_release(repo, release)));
    }
    return github_error(404, "Not Found");
  }

  // The release as GitHub would give it: asset addresses filled in on this
  // server, sizes taken from the files, the scenario's own keys removed.
  Value public_release(const std::string& repo, const Value& release) const {
    Value out = release;
    std::string tag = str_member(release, "tag_name").value_or("");
    Value* assets = obj_find_mut(out, "assets");
    if (assets == nullptr || !assets->is_array()) return out;
    for (Value& asset : arr_items_mut(*assets)) {
      if (!asset.is_object()) continue;
      std::string name = str_member(asset, "name").value_or("");
      std::string id = id_text(asset);
      if (!obj_find(asset, "url")) {
        obj_set(asset, "url",
                Value(fmt::format("{{{{base}}}}/gh/repos/{}/releases/assets/{}", repo, id)));
      }
      if (!obj_find(asset, "browser_download_url")) {
        obj_set(asset, "browser_download_url",
                Value(fmt::format("{{{{base}}}}/download/{}/{}/{}", repo, tag, name)));
      }
      if (!obj_find(asset, "size")) {
        std::error_code ec;
        auto size = fs::file_size(asset_file(repo, tag, asset), ec);
        if (!ec) obj_set(asset, "size", Value(static_cast<std::uint64_t>(size)));
      }
      obj_erase(asset, "file");
      obj_erase(asset, "redirect");
    }
    return out;
  }

  fs::path asset_file(const std::string& repo, const std::string& tag, const Value& asset) const {
    if (auto file = str_member(asset, "file")) {
      if (auto path = inside(root_, *file)) return *path;
    }
    std::string name = str_member(asset, "name").value_or("");
    return root_ / "repos" / platform::path_from_text(repo) / "assets" /
           platform::path_from_text(tag) / platform::path_from_text(name);
  }

  std::optional<AssetRef> find_asset_by_id(const std::string& repo, std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.releases.find(repo);
    if (it == state_.releases.end()) return std::nullopt;
    for (const auto& release : it->second) {
      const Value* assets = obj_find(release, "assets");
      if (assets == nullptr || !assets->is_array()) continue;
      for (const Value& asset : arr_items(*assets)) {
        if (id_text(asset) != id) continue;
        std::string tag = str_member(release, "tag_name").value_or("");
        return AssetRef{.repo = repo,
                        .tag = tag,
                        .name = str_member(asset, "name").value_or(""),
                        .file = asset_file(repo, tag, asset),
                        .redirect = bool_member(asset, "redirect")};
      }
    }
    return std::nullopt;
  }

  Reply asset(const httplib::Request& req, const std::string& repo, const std::string& id) {
    std::optional<AssetRef> ref = find_asset_by_id(repo, id);
    if (!ref) return github_error(404, "Not Found");
    if (req.get_header_value("Accept") != "application/octet-stream") {
      // GitHub answers an asset's API address with its metadata unless the
      // bytes are asked for.
      Value meta =
          obj({{"id", Value(id)},
               {"name", Value(ref->name)},
               {"url", Value(fmt::format("{}/gh/repos/{}/releases/assets/{}", base_, repo, id))}});
      return json_reply(200, meta);
    }
    if (ref->redirect) {
      // Like GitHub's storage host: another host, so the client must not
      // carry the Authorization header along.
      return Reply{
          .status = 302,
          .content_type = "text/plain",
          .location = fmt::format("{}/download/{}/{}/{}", other_base_, repo, ref->tag, ref->name)};
    }
    return file_reply(ref->file, "application/octet-stream");
  }

  Reply browser_download(std::string_view rest) {
    // {owner}/{repo}/{tag}/{name...}
    std::vector<std::string> parts = split_path(rest);
    if (parts.size() < 4) return error_reply(404, "Not found");
    std::string repo = parts[0] + "/" + parts[1];
    std::string name = join(parts, 3);
    std::lock_guard lock(mutex_);
    auto it = state_.releases.find(repo);
    if (it != state_.releases.end()) {
      for (const auto& release : it->second) {
        if (str_member(release, "tag_name") != parts[2]) continue;
        const Value* assets = obj_find(release, "assets");
        if (assets == nullptr || !assets->is_array()) continue;
        for (const Value& asset : arr_items(*assets)) {
          if (str_member(asset, "name") == name) {
            return file_reply(asset_file(repo, parts[2], asset), "application/octet-stream");
          }
        }
      }
    }
    return error_reply(404, "Not found");
  }

  Reply contents(const httplib::Request& req, const std::string& repo, const std::string& path,
                 const std::string& ref) {
    auto file = inside(root_ / "repos" / platform::path_from_text(repo) / "contents" /
                           platform::path_from_text(ref),
                       path);
    if (!file) return github_error(404, "Not Found");
    auto data = read_file(*file);
    if (!data || fs::is_directory(*file)) return github_error(404, "Not Found");
    std::string text = fill_base(std::move(*data), *file);
    if (req.get_header_value("Accept") == "application/vnd.github.raw+json" ||
        req.get_header_value("Accept") == "application/vnd.github.raw") {
      return Reply{.content_type = "application/vnd.github.raw+json", .body = std::move(text)};
    }
    Value meta = obj({{"name", Value(platform::path_text(file->filename()))},
                      {"path", Value(path)},
                      {"size", Value(static_cast<std::uint64_t>(text.size()))},
                      {"type", Value("file")},
                      {"encoding", Value("base64")},
                      {"content", Value(base64(text))}});
    return json_reply(200, meta);
  }

  Reply plain_file(std::string_view folder, std::string_view rest) {
    auto file = inside(root_ / platform::path_from_text(folder), rest);
    if (!file || !fs::is_regular_file(*file)) return error_reply(404, "Not found");
    if (file->extension() == ".json") {
      auto data = read_file(*file);
      if (!data) return error_reply(404, "Not found");
      return Reply{.body = fill_base(std::move(*data), *file)};
    }
    return file_reply(*file, "application/octet-stream");
  }

  Reply redirect(const httplib::Request& req) {
    if (!req.has_param("to")) return error_reply(400, "to is required");
    int status = 302;
    if (req.has_param("status")) status = std::atoi(req.get_param_value("status").c_str());
    return Reply{.status = status,
                 .content_type = "text/plain",
                 .location = fill_base(req.get_param_value("to"), {})};
  }

  static Reply file_reply(const fs::path& file, std::string content_type) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return github_error(404, "Not Found");
    auto size = fs::file_size(file, ec);
    if (ec) return github_error(404, "Not Found");
    return Reply{.content_type = std::move(content_type), .file = file, .file_size = size};
  }

  // {{base}} in scenario texts stands for this server's address and
  // {{other_base}} for the same server under another host name; both are
  // known only once the port is.
  std::string fill_base(std::string text, const fs::path&) const {
    text = replace_all(std::move(text), "{{other_base}}", other_base_);
    return replace_all(std::move(text), "{{base}}", base_);
  }

  Reply with_base(Reply reply) const {
    reply.body = fill_base(std::move(reply.body), {});
    return reply;
  }

  static std::string id_text(const Value& asset) {
    const Value* id = obj_find(asset, "id");
    if (id == nullptr) return "";
    if (id->is_string()) return *id->if_string();
    return json::write_compact(*id);
  }

  static void number_assets(State& state, Value& release) {
    Value* assets = obj_find_mut(release, "assets");
    if (assets == nullptr || !assets->is_array()) return;
    for (Value& asset : arr_items_mut(*assets)) {
      if (asset.is_object() && !obj_find(asset, "id")) {
        obj_set(asset, "id", Value(state.next_asset_id++));
      }
    }
  }

  // ---- Account server API -------------------------------------------------------

  static std::optional<Value> body_object(const httplib::Request& req) {
    auto value = json::parse(req.body);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
  }

  std::optional<std::string> bearer(const httplib::Request& req) const {
    std::string header = req.get_header_value("Authorization");
    if (!starts_with(header, "Bearer ")) return std::nullopt;
    return header.substr(7);
  }

  // The user whose live token the request carries (caller holds the lock).
  const Value* user_for(const std::string& token) const {
    if (state_.revoked.count(token) != 0) return nullptr;
    for (const auto& user : state_.users) {
      if (str_member(user, "token") == token) return &user;
    }
    return nullptr;
  }

  Reply device_start(const httplib::Request& req) {
    auto body = body_object(req);
    if (!body) return error_reply(400, "Expected a JSON object");
    std::lock_guard lock(mutex_);
    int n = state_.next_device++;
    Device device{.device_code = fmt::format("dev-{:04}", n),
                  .user_code = fmt::format("KLV-{:04}", n),
                  .label = str_member(*body, "label").value_or("")};
    state_.devices.push_back(device);
    Value interval = settings_member("interval").value_or(Value(std::uint64_t{1}));
    return json_reply(
        200, obj({{"device_code", Value(device.device_code)},
                  {"user_code", Value(device.user_code)},
                  {"verify_url", Value(fmt::format("{}/device?code={}", base_, device.user_code))},
                  {"interval", std::move(interval)}}));
  }

  Reply device_poll(const httplib::Request& req) {
    auto body = body_object(req);
    if (!body) return error_reply(400, "Expected a JSON object");
    std::string code = str_member(*body, "device_code").value_or("");
    std::lock_guard lock(mutex_);
    for (auto& device : state_.devices) {
      if (device.device_code != code) continue;
      if (device.state == "confirmed") {
        device.state = "used";
        return json_reply(200, obj({{"status", Value("ok")},
                                    {"token", Value(device.token)},
                                    {"email", Value(device.email)}}));
      }
      if (device.state == "pending") return json_reply(200, obj({{"status", Value("pending")}}));
      return json_reply(200, obj({{"status", Value("expired")}}));
    }
    return error_reply(400, "Unknown device code");
  }

  Reply me(const httplib::Request& req) {
    auto token = bearer(req);
    if (!token) return error_reply(401, "Sign in first");
    std::lock_guard lock(mutex_);
    const Value* user = user_for(*token);
    if (user == nullptr) return json_reply(200, obj({{"signedIn", Value(false)}}));
    return json_reply(200, account_view(*user));
  }

  static Value account_view(const Value& user) {
    auto member_or = [&](std::string_view key, Value fallback) {
      const Value* v = obj_find(user, key);
      return v != nullptr ? *v : fallback;
    };
    return obj({{"signedIn", Value(true)},
                {"email", member_or("email", Value())},
                {"admin", member_or("admin", Value(false))},
                {"all", member_or("all", Value(false))},
                {"apps", member_or("apps", arr({}))},
                {"requests", member_or("requests", obj({}))}});
  }

  Reply access_request(const httplib::Request& req) {
    auto token = bearer(req);
    auto body = body_object(req);
    if (!body) return error_reply(400, "Expected a JSON object");
    std::lock_guard lock(mutex_);
    if (!token || user_for(*token) == nullptr) return error_reply(401, "Sign in first");
    auto app = str_member(*body, "app_id");
    if (!app || app->empty()) return error_reply(400, "app_id is required");
    for (auto& user : state_.users) {
      if (str_member(user, "token") != *token) continue;
      Value* requests = obj_find_mut(user, "requests");
      if (requests == nullptr || !requests->is_object()) {
        obj_set(user, "requests", obj({}));
        requests = obj_find_mut(user, "requests");
      }
      obj_set(*requests, *app, Value("pending"));
    }
    return json_reply(200, obj({{"status", Value("pending")}}));
  }

  Reply sign_out(const httplib::Request& req) {
    if (auto token = bearer(req)) {
      std::lock_guard lock(mutex_);
      state_.revoked.insert(*token);
    }
    return json_reply(200, obj({{"ok", Value(true)}}));
  }

  std::optional<Value> settings_member(std::string_view key) const {
    const Value* v = obj_find(settings_, key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }

  // ---- Control routes -------------------------------------------------------------

  Reply control(const httplib::Request& req) {
    const std::string op = req.path.substr(std::string_view("/__control").size());
    std::optional<Value> body;
    if (req.method == "POST") {
      body = body_object(req);
      if (!body && !req.body.empty()) return error_reply(400, "Expected a JSON object");
      if (!body) body = obj({});
    }
    std::lock_guard lock(mutex_);
    if (op == "/log" && req.method == "GET") {
      Value array = arr({});
      for (const auto& entry : state_.log) arr_push(array, entry);
      return json_reply(200, array);
    }
    if (op == "/log/reset" && body) {
      state_.log.clear();
      return json_reply(200, obj({}));
    }
    if (op == "/fault" && body) return set_fault(*body);
    if (op == "/fault/clear" && body) {
      auto path = str_member(*body, "path");
      std::erase_if(state_.faults, [&](const FaultRule& f) { return !path || f.path == *path; });
      return json_reply(200, obj({}));
    }
    if (op == "/release" && body) return put_release(*body);
    if (op == "/device/confirm" && body) return confirm_device(*body);
    if (op == "/device/expire" && body) {
      Device* device = find_device(str_member(*body, "code").value_or(""));
      if (device == nullptr) return error_reply(404, "No such device code");
      device->state = "expired";
      return json_reply(200, device_view(*device));
    }
    if (op == "/devices" && req.method == "GET") {
      Value array = arr({});
      for (const auto& device : state_.devices) arr_push(array, device_view(device));
      return json_reply(200, array);
    }
    if (op == "/stats" && req.method == "GET") {
      return json_reply(200, obj({{"in_flight", Value(in_flight_.load())},
                                  {"in_flight_peak", Value(in_flight_peak_.load())}}));
    }
    if (op == "/stats/reset" && body) {
      in_flight_peak_ = in_flight_.load();
      return json_reply(200, obj({}));
    }
    if (op == "/reset" && body) {
      state_ = initial_;
      in_flight_peak_ = in_flight_.load();
      return json_reply(200, obj({}));
    }
    return error_reply(404, "Unknown control request");
  }

  Reply set_fault(const Value& body) {
    FaultRule rule;
    auto path = str_member(body, "path");
    if (!path || path->empty()) return error_reply(400, "path is required");
    rule.path = *path;
    if (auto v = uint_member(body, "latency_ms")) rule.latency_ms = static_cast<int>(*v);
    if (auto v = uint_member(body, "status")) rule.status = static_cast<int>(*v);
    rule.body = str_member(body, "body");
    if (auto v = str_member(body, "content_type")) rule.content_type = *v;
    rule.cut_after = uint_member(body, "cut_after");
    rule.no_length = bool_member(body, "no_length");
    rule.content_length = uint_member(body, "content_length");
    if (auto v = uint_member(body, "times")) rule.times = static_cast<int>(*v);
    if (auto v = uint_member(body, "gather")) rule.gather = static_cast<int>(*v);
    if (auto v = uint_member(body, "piece_bytes")) rule.piece_bytes = static_cast<std::size_t>(*v);
    if (auto v = uint_member(body, "piece_delay_ms")) rule.piece_delay_ms = static_cast<int>(*v);
    rule.stall_after = uint_member(body, "stall_after");
    if (auto v = uint_member(body, "stall_ms")) rule.stall_ms = static_cast<int>(*v);
    rule.second_length = uint_member(body, "second_length");
    rule.pad_to = uint_member(body, "pad_to");
    std::erase_if(state_.faults, [&](const FaultRule& f) { return f.path == rule.path; });
    state_.faults.push_back(std::move(rule));
    return json_reply(200, obj({}));
  }

  Reply put_release(const Value& body) {
    auto repo = str_member(body, "repo");
    const Value* release = obj_find(body, "release");
    if (!repo || release == nullptr || !release->is_object() || !str_member(*release, "tag_name")) {
      return error_reply(400, "repo and a release object with a tag_name are required");
    }
    Value copy = *release;
    number_assets(state_, copy);
    auto& list = state_.releases[*repo];
    auto tag = str_member(copy, "tag_name");
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const Value& r) { return str_member(r, "tag_name") == tag; });
    if (same != list.end()) {
      *same = std::move(copy);
    } else {
      list.insert(list.begin(), std::move(copy));
    }
    return json_reply(200, obj({}));
  }

  Device* find_device(std::string_view code) {
    for (auto it = state_.devices.rbegin(); it != state_.devices.rend(); ++it) {
      if (code.empty() ? it->state == "pending"
                       : (it->device_code == code || it->user_code == code)) {
        return &*it;
      }
    }
    return nullptr;
  }

  Reply confirm_device(const Value& body) {
    auto email = str_member(body, "email");
    if (!email || email->empty()) return error_reply(400, "email is required");
    Device* device = find_device(str_member(body, "code").value_or(""));
    if (device == nullptr) return error_reply(404, "No such device code");
    std::string token;
    for (const auto& user : state_.users) {
      if (str_member(user, "email") == *email) token = str_member(user, "token").value_or("");
    }
    if (token.empty()) {
      token = fmt::format("tok-{}", device->device_code);
      state_.users.push_back(obj({{"email", Value(*email)}, {"token", Value(token)}}));
    }
    state_.revoked.erase(token);
    device->state = "confirmed";
    device->email = *email;
    device->token = token;
    return json_reply(200, device_view(*device));
  }

  static Value device_view(const Device& d) {
    return obj({{"device_code", Value(d.device_code)},
                {"user_code", Value(d.user_code)},
                {"label", Value(d.label)},
                {"state", Value(d.state)},
                {"email", Value(d.email)},
                {"token", Value(d.token)}});
  }

  // ---- Writing the answer -----------------------------------------------------------

  static void write(Reply reply, httplib::Response& res, const FaultRule* fault) {
    res.status = reply.status;
    if (reply.location) res.set_header("Location", *reply.location);

    // The body's bytes: from memory, or read from the file piece by piece.
    struct Source {
      std::string text;
      std::optional<fs::path> file;
      std::uint64_t size = 0;
    };
    auto source = std::make_shared<Source>();
    source->size = reply.file ? reply.file_size : reply.body.size();
    // Past its own bytes a padded body is spaces up to the padded size.
    const std::uint64_t own_size = source->size;
    if (fault != nullptr && fault->pad_to) source->size = std::max(source->size, *fault->pad_to);
    const std::optional<std::uint64_t> stall_after =
        fault != nullptr ? fault->stall_after : std::nullopt;
    const int stall_ms = fault != nullptr ? fault->stall_ms : 0;
    if (fault != nullptr && fault->second_length) {
      res.set_header("Content-Length", std::to_string(*fault->second_length));
    }
    const bool special =
        source->size != own_size || stall_after || (fault != nullptr && fault->second_length);
    source->text = std::move(reply.body);
    source->file = reply.file;

    const bool no_length = fault != nullptr && fault->no_length;
    const std::optional<std::uint64_t> cut = fault != nullptr ? fault->cut_after : std::nullopt;
    const std::optional<std::uint64_t> stated =
        fault != nullptr ? fault->content_length : std::nullopt;
    const std::size_t piece =
        fault != nullptr && fault->piece_bytes > 0 ? fault->piece_bytes : 256 * 1024;
    const int piece_delay_ms = fault != nullptr ? fault->piece_delay_ms : 0;

    if (!source->file && !no_length && !cut && !stated && piece_delay_ms == 0 && !special) {
      res.set_content(source->text, reply.content_type);
      return;
    }
    // How many bytes go out before the connection is closed.
    const std::uint64_t send = cut ? std::min(*cut, source->size) : source->size;
    auto stream = std::make_shared<std::ifstream>();
    if (source->file) stream->open(*source->file, std::ios::binary);

    // One piece from `offset`; false when there is nothing more to send.
    auto produce = [source, stream, send, piece, piece_delay_ms, own_size, stall_after, stall_ms](
                       std::size_t offset, httplib::DataSink& sink) {
      if (offset >= send) return false;
      if (stall_after && offset >= *stall_after) {
        // Nothing more while the connection stays open, then hang up.
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        return false;
      }
      if (piece_delay_ms > 0 && offset > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(piece_delay_ms));
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(send - offset, piece));
      if (stall_after)
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *stall_after - offset));
      if (offset >= own_size) {
        static const std::string k_spaces(256 * 1024, ' ');
        return sink.write(k_spaces.data(), std::min(n, k_spaces.size()));
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, own_size - offset));
      if (source->file) {
        std::string buf(n, '\0');
        stream->seekg(static_cast<std::streamoff>(offset));
        stream->read(buf.data(), static_cast<std::streamsize>(n));
        if (stream->gcount() <= 0) return false;
        return sink.write(buf.data(), static_cast<std::size_t>(stream->gcount()));
      }
      return sink.write(source->text.data() + offset, n);
    };

    if (no_length) {
      res.set_chunked_content_provider(
          reply.content_type, [produce, send](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= send) {
              sink.done();
              return true;
            }
            return produce(offset, sink);
          });
      return;
    }
    std::uint64_t length = stated.value_or(source->size);
    res.set_content_provider(
        static_cast<std::size_t>(length), reply.content_type,
        [produce, send, stated, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (stated && offset == 0) {
            // State one length and send every byte anyway, all at once.
            for (std::size_t at = 0; at < send;) {
              if (!produce(at, sink)) return false;
              at += std::min<std::size_t>(send - at, piece);
            }
            return false;
          }
          return produce(offset, sink);
        });
  }

  fs::path root_;
  Value settings_;
  WideServer http_;
  std::string base_;
  std::string other_base_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> in_flight_peak_{0};
  mutable std::mutex mutex_;
  State initial_;
  State state_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::create(const fs::path& scenario) {
  auto data = load_scenario(scenario);
  if (!data) return tl::unexpected(data.error());
  return std::unique_ptr<Server>(new ServerImpl(scenario, std::move(*data)));
}

}  // namespace kelvra::test_server
