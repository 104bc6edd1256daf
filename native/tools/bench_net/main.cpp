// kelvra-bench-net: the network benchmarks' driver (bench/fanout,
// bench/download). It starts the loopback test server, runs the launcher's
// own release lookups and downloads against it and prints what it measured.
//
//   kelvra-bench-net fanout [LOOKUPS] [LATENCY_MS]
//   kelvra-bench-net download [MIB]
//   kelvra-bench-net fetch BASE_URL ASSET_URL FOLDER SIZE DIGEST   (one download; used by
//                                                                  `download`)
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "net/download.h"
#include "net/github.h"
#include "net/http.h"
#include "net/releases.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "testing/test_server_client.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvra;
using Clock = std::chrono::steady_clock;

class CountingSink final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override { ++events; }
  std::atomic<std::uint64_t> events{0};
};

// A folder under the system temporary folder, removed at exit.
struct TempFolder {
  TempFolder() {
    std::string pattern = platform::path_text(fs::temp_directory_path() / "kelvra-bench-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = platform::path_from_text(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "kelvra-bench-net: {}\n", what);
  std::exit(1);
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

AppHandle bench_app(const fs::path& data, std::shared_ptr<EventSink> sink) {
  return AppHandle{.events = std::move(sink), .data_dir_override = data};
}

void point_at(const AppHandle& app, const std::string& base) {
  (void)net::prepare_github_access(
      app, model::Settings{.catalog_url = std::nullopt, .account_url = base});
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- fanout -------------------------------------------------------------------

// One app's check: its own client, one latest-release lookup.
runtime::Task<void> lookup(int app, std::atomic<int>& failed, std::atomic<int>& left,
                           std::mutex& mutex, std::condition_variable& done) {
  auto client = net::http_client();
  if (!client) {
    ++failed;
  } else {
    model::AppEntry entry;
    entry.id = fmt::format("app-{}", app);
    auto found = co_await net::fetch_release(*client, entry, fmt::format("studio/app-{}", app),
                                             std::nullopt);
    if (!found) {
      if (failed++ == 0) fmt::print(stderr, "lookup failed: {}\n", error_to_string(found.error()));
    }
  }
  if (--left == 0) {
    std::lock_guard lock(mutex);
    done.notify_all();
  }
}

// Wall time of `count` lookups started at once, in milliseconds.
double run_lookups(int count) {
  std::atomic<int> failed{0};
  std::atomic<int> left{count};
  std::mutex mutex;
  std::condition_variable done;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) runtime::spawn(lookup(i, failed, left, mutex, done));
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return left.load() == 0; });
  }
  double ms = ms_since(start);
  if (failed.load() != 0) die(fmt::format("{} of {} lookups failed", failed.load(), count));
  return ms;
}

int fanout(int lookups, int latency_ms) {
  TempFolder scenario;
  TempFolder data;
  for (int i = 0; i < lookups; ++i) {
    write_text(
        scenario.path /
            platform::path_from_text(fmt::format("repos/studio/app-{}/releases.json", i)),
        fmt::format(R"([{{"tag_name":"v1.{}.0","assets":[{{"name":"app-{}-windows.zip"}}]}}])", i,
                    i));
  }
  auto server = testing::TestServer::start(scenario.path);
  if (!server) die(error_to_string(server.error()));
  auto app = bench_app(data.path, std::make_shared<CountingSink>());
  point_at(app, server->base_url());

  // Warm up without latency (first use starts the runtime and the reactor).
  (void)run_lookups(4);
  if (auto set = server->set_fault({.path = "/gh/*", .latency_ms = latency_ms}); !set) {
    die(error_to_string(set.error()));
  }
  double one = 1e9;
  for (int i = 0; i < 3; ++i) one = std::min(one, run_lookups(1));
  double all = 1e9;
  for (int i = 0; i < 3; ++i) all = std::min(all, run_lookups(lookups));

  fmt::print("workers: {}\n", runtime::worker_count());
  fmt::print("server latency per request: {} ms\n", latency_ms);
  fmt::print("one lookup: {:.1f} ms\n", one);
  fmt::print("{} lookups at once: {:.1f} ms (best of 3)\n", lookups, all);
  fmt::print("ratio {:.2f}\n", all / one);
  return 0;
}

// ---- download -------------------------------------------------------------------

struct ChildRun {
  double wall_ms = 0;
  double user_ms = 0;
  double system_ms = 0;
  long max_rss_kib = 0;
  long page_faults = 0;       // minor: pages the process touched for the first time
  long context_switches = 0;  // voluntary: waits for the disk, the network or a lock
};

ChildRun run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) die("wait4 failed");
  ChildRun run;
  run.wall_ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(fmt::format("{} failed (status {})", args[0], status));
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  run.user_ms = ms(usage.ru_utime);
  run.system_ms = ms(usage.ru_stime);
  run.max_rss_kib = usage.ru_maxrss;
  run.page_faults = usage.ru_minflt;
  run.context_switches = usage.ru_nvcsw;
  return run;
}

int download(std::uint64_t mib, const std::string& self) {
  TempFolder scenario;
  TempFolder out;
  const std::uint64_t size = mib * 1024 * 1024;
  std::string digest;
  {
    // A pattern that does not compress, written once at run time.
    const fs::path file = scenario.path / "repos/studio/big/assets/v1/big.bin";
    fs::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::string block(1024 * 1024, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    for (std::uint64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      stream.write(block.data(), static_cast<std::streamsize>(block.size()));
      EVP_DigestUpdate(sha, block.data(), block.size());
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha, sum, &length);
    EVP_MD_CTX_free(sha);
    digest = "sha256:";
    for (unsigned int i = 0; i < length; ++i) digest += fmt::format("{:02x}", sum[i]);
  }
  write_text(scenario.path / "repos/studio/big/releases.json",
             R"([{"tag_name":"v1","assets":[{"name":"big.bin"}]}])");
  auto server = testing::TestServer::start(scenario.path);
  if (!server) die(error_to_string(server.error()));
  const std::string url = server->url("/gh/repos/studio/big/releases/assets/1000");

  ChildRun best_curl{1e18, 1e18, 0, 0};
  ChildRun best_ours{1e18, 1e18, 0, 0};
  long ours_rss = 0;
  for (int i = 0; i < 3; ++i) {
    const fs::path curl_file = out.path / "curl.bin";
    ChildRun curl = run_child({"curl", "-s", "-H", "Accept: application/octet-stream", "-o",
                               platform::path_text(curl_file), url});
    if (fs::file_size(curl_file) != size) die("curl wrote the wrong size");
    fs::remove(curl_file);
    const fs::path folder = out.path / "ours";
    ChildRun ours = run_child({self, "fetch", server->base_url(), url, platform::path_text(folder),
                               std::to_string(size), digest});
    if (fs::file_size(folder / "big.bin") != size) die("download_asset wrote the wrong size");
    fs::remove_all(folder);
    if (curl.wall_ms < best_curl.wall_ms) best_curl = curl;
    if (ours.wall_ms < best_ours.wall_ms) best_ours = ours;
    ours_rss = std::max(ours_rss, ours.max_rss_kib);
  }
  // What checking the digest costs by itself (OpenSSL's SHA-256, the one
  // download_asset uses): curl does no check, so the fair comparison for
  // user CPU is curl and the checksum together.
  ChildRun best_sum{1e18, 1e18, 0, 0};
  const fs::path served = scenario.path / "repos/studio/big/assets/v1/big.bin";
  for (int i = 0; i < 3; ++i) {
    ChildRun sum = run_child(
        {"sh", "-c", "exec openssl dgst -sha256 \"$0\" >/dev/null", platform::path_text(served)});
    if (sum.user_ms < best_sum.user_ms) best_sum = sum;
  }
  fmt::print("file: {} MiB\n", mib);
  fmt::print(
      "curl -s -o: wall {:.0f} ms, user {:.0f} ms, system {:.0f} ms, peak RSS {:.1f} MB, "
      "{} page faults, {} context switches\n",
      best_curl.wall_ms, best_curl.user_ms, best_curl.system_ms, best_curl.max_rss_kib / 1024.0,
      best_curl.page_faults, best_curl.context_switches);
  fmt::print(
      "download_asset: wall {:.0f} ms, user {:.0f} ms, system {:.0f} ms, peak RSS {:.1f} MB, "
      "{} page faults, {} context switches\n",
      best_ours.wall_ms, best_ours.user_ms, best_ours.system_ms, ours_rss / 1024.0,
      best_ours.page_faults, best_ours.context_switches);
  fmt::print("openssl dgst -sha256 of the file: user {:.0f} ms\n", best_sum.user_ms);
  fmt::print("user CPU ratio {:.2f}\n", best_ours.user_ms / std::max(1.0, best_curl.user_ms));
  fmt::print("user CPU ratio to curl and the checksum {:.2f}\n",
             best_ours.user_ms / std::max(1.0, best_curl.user_ms + best_sum.user_ms));
  fmt::print("peak RSS {:.1f} MB\n", ours_rss / 1024.0);
  fmt::print("ratio {:.2f}\n", best_ours.wall_ms / best_curl.wall_ms);
  return 0;
}

// One download in this process, as install_app would run it: progress
// events and the checksum on.
int fetch(const std::string& base, const std::string& url, const fs::path& folder,
          std::uint64_t size, const std::string& digest) {
  TempFolder data;
  auto sink = std::make_shared<CountingSink>();
  auto app = bench_app(data.path, sink);
  point_at(app, base);
  auto client = net::http_client();
  if (!client) die(error_to_string(client.error()));
  model::Asset asset{.name = "big.bin", .browser_download_url = url, .url = url, .size = size};
  asset.digest = digest;
  auto path = runtime::block_on(
      net::download_asset(app, *client, asset, std::nullopt, folder, "big", "Big file"));
  if (!path) die(error_to_string(path.error()));
  if (sink->events.load() == 0) die("no progress events");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  auto arg = [&](int i, long fallback) { return argc > i ? std::atol(argv[i]) : fallback; };
  if (mode == "fanout") return fanout(static_cast<int>(arg(2, 200)), static_cast<int>(arg(3, 100)));
  if (mode == "download") {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return download(static_cast<std::uint64_t>(arg(2, 1024)), platform::path_text(self));
  }
  if (mode == "fetch" && argc == 7) {
    return fetch(argv[2], argv[3], platform::path_from_text(argv[4]),
                 std::strtoull(argv[5], nullptr, 10), argv[6]);
  }
  std::fputs(
      "usage: kelvra-bench-net fanout [LOOKUPS] [LATENCY_MS]\n"
      "       kelvra-bench-net download [MIB]\n",
      stderr);
  return 2;
}
