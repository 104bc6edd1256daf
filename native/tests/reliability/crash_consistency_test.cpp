// A stored file survives a process killed in the middle of writing it: after
// every kill it reads as the record it held before or as a newer one, never
// as an empty, cut or mixed file; the temporary file reaches the disk before
// it is moved over the target, and the folder's entries after the move.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/reliability/reliability_support.h"

extern char** environ;

namespace kelvra::reliability {
namespace {

// The writer, started with its standard output on a pipe: it writes one
// byte there after each record it has saved.
struct Writer {
  pid_t pid = -1;
  int saved = -1;  // read end of the pipe
};

Writer start_writer(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  Writer writer;
  const int started = ::posix_spawn(&writer.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (started != 0) {
    ::close(ends[0]);
    return {};
  }
  writer.saved = ends[0];
  return writer;
}

// Waits until the writer reports `count` saved records; false when it ended.
bool wait_for_saves(const Writer& writer, int count) {
  char byte;
  for (int i = 0; i < count; ++i) {
    if (::read(writer.saved, &byte, 1) != 1) return false;
  }
  return true;
}

class CrashConsistency : public ::testing::TestWithParam<StoredKindInfo> {
 protected:
  TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  // The protection key of the account token lives here, for parent and child.
  ScopedEnv key_home_{"XDG_DATA_HOME", platform::path_text(folder_.path() / "xdg")};
  AppHandle app_ = app_for(data_);
};

TEST_P(CrashConsistency, KilledWriterLeavesTheOldOrANewerRecord) {
  const StoredKindInfo info = GetParam();
  const fs::path target = data_ / platform::path_from_text(info.file);
  ASSERT_TRUE(write_record(app_, info.kind, 0));

  // Each round lets the writer finish a few records, so it is in its loop,
  // then kills it at a random moment of the next ones (a write with its
  // flush takes some milliseconds).
  constexpr int k_kills = 30;
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> saves(1, 3);
  std::uniform_int_distribution<int> delay_us(0, 12000);
  std::uint64_t last = 0;
  for (int kill = 0; kill < k_kills; ++kill) {
    const Writer writer = start_writer({platform::path_text(bin_program("kelvra-rel-store-writer")),
                                        platform::path_text(data_), std::string(info.word),
                                        std::to_string(last + 1)});
    ASSERT_GT(writer.pid, 0) << "the writer did not start";
    const int waited = saves(random);
    const bool running = wait_for_saves(writer, waited);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(writer.pid, SIGKILL);
    ::close(writer.saved);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    ASSERT_TRUE(running && WIFSIGNALED(status)) << "the writer ended on its own, status " << status;

    const std::string text = read_file(target);
    auto n = read_record_number(app_, info.kind, text);
    ASSERT_TRUE(n) << "after kill " << kill << ": " << error_to_string(n.error()) << "\n"
                   << text.substr(0, 200);
    // Every save the writer reported must be on disk, and nothing older.
    ASSERT_GE(*n, last + static_cast<std::uint64_t>(waited))
        << "after kill " << kill << " a reported save was lost";
    last = *n;
  }
}

INSTANTIATE_TEST_SUITE_P(StoredFiles, CrashConsistency, ::testing::ValuesIn(k_stored_kinds),
                         [](const auto& param) { return std::string(param.param.word); });

// The account file never holds the token in clear, whatever record it holds.
TEST(AccountFile, HoldsTheTokenOnlyProtected) {
  TempFolder folder;
  ScopedEnv key_home("XDG_DATA_HOME", platform::path_text(folder.path() / "xdg"));
  const AppHandle app = app_for(folder.path() / "data");
  ASSERT_TRUE(write_record(app, StoredKind::account, 7));
  const std::string text = read_file(folder.path() / "data/account.json");
  EXPECT_EQ(text.find(record_token(7)), std::string::npos) << text;
  auto n = read_record_number(app, StoredKind::account, text);
  ASSERT_TRUE(n) << error_to_string(n.error());
  EXPECT_EQ(*n, 7u);
}

// ---- The flush --------------------------------------------------------------

struct TracedCall {
  std::string name;
  std::string args;
  std::string result;
};

// The lines of `strace -f -o` ("PID name(args) = result"), unfinished and
// resumed halves joined by strace itself thanks to -qq and one thread here.
std::vector<TracedCall> traced_calls(const std::string& log) {
  static const std::regex line(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\w+).*$)");
  std::vector<TracedCall> calls;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::smatch match;
    const std::string text = log.substr(start, end - start);
    if (std::regex_match(text, match, line)) calls.push_back({match[1], match[2], match[3]});
    start = end + 1;
  }
  return calls;
}

TEST_P(CrashConsistency, TemporaryFileIsFlushedBeforeTheRename) {
  const auto strace = working_strace();
  if (!strace) GTEST_SKIP() << "strace cannot trace here (no strace, or ptrace refused)";
  const StoredKindInfo info = GetParam();
  const fs::path log_path = folder_.path() / "trace.log";
  const fs::path temporary = (data_ / platform::path_from_text(info.file)).replace_extension("tmp");
  // Record 0 first, so the traced write replaces a file, as most writes do.
  ASSERT_TRUE(write_record(app_, info.kind, 0));
  // LeakSanitizer cannot run under ptrace; a sanitizer build's writer then
  // checks everything but leaks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ScopedEnv no_leak_check("ASAN_OPTIONS",
                          std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");

  auto traced = platform::run_captured(
      *strace, {"-f", "-qq", "-o", platform::path_text(log_path), "-e",
                "trace=open,openat,creat,fsync,fdatasync,sync_file_range,close,rename,renameat,"
                "renameat2",
                platform::path_text(bin_program("kelvra-rel-store-writer")),
                platform::path_text(data_), std::string(info.word), "1", "1"});
  ASSERT_TRUE(traced) << error_to_string(traced.error());
  ASSERT_EQ(traced->exit_code, 0) << traced->err;

  const auto calls = traced_calls(read_file(log_path));
  const std::string quoted = fmt::format("\"{}\"", platform::path_text(temporary));
  const std::string quoted_folder = fmt::format("\"{}\"", platform::path_text(data_));
  std::optional<std::string> fd;     // the temporary file's descriptor while open
  std::set<std::string> folder_fds;  // descriptors open on the data folder
  bool flushed = false;
  bool renamed = false;
  bool folder_flushed = false;  // after the rename
  for (const TracedCall& call : calls) {
    const bool names_temporary = call.args.find(quoted) != std::string::npos;
    const bool opens = call.name == "open" || call.name == "openat" || call.name == "creat";
    const bool syncs = call.name == "fsync" || call.name == "fdatasync";
    if (opens && names_temporary && call.result != "-1") {
      fd = call.result;
      flushed = false;
    } else if (opens && call.args.find(quoted_folder) != std::string::npos && call.result != "-1") {
      folder_fds.insert(call.result);
    } else if (fd && syncs && call.args == *fd && call.result == "0") {
      flushed = true;
    } else if (renamed && syncs && folder_fds.count(call.args) && call.result == "0") {
      folder_flushed = true;
    } else if (call.name == "close") {
      if (fd && call.args == *fd) fd.reset();
      folder_fds.erase(call.args);
    } else if (call.name.starts_with("rename") && names_temporary && call.result == "0") {
      EXPECT_TRUE(flushed) << "the temporary file was moved before it was flushed";
      renamed = true;
    }
  }
  EXPECT_TRUE(renamed) << "no rename of " << temporary << " in the trace:\n" << read_file(log_path);
  // Else a power loss soon after could bring back the replaced file.
  EXPECT_TRUE(folder_flushed) << "the data folder was not flushed after the rename:\n"
                              << read_file(log_path);
}

}  // namespace
}  // namespace kelvra::reliability
