#include "net/download.h"


#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "model/progress.h"
#include "net/github.h"
#include "platform/platform.h"

namespace kelvra::net {
namespace {

namespace fs = std::filesystem;

// The hex digits of a "sha256:" digest in lower case; none for any other
// form, which is not checked.
std::optional<std::string> sha256_hex(const std::optional<std::string>& digest) {
  constexpr std::string_view k_prefix = "sha256:";
  if (!digest || digest->rfind(k_prefix, 0) != 0) return std::nullopt;
  std::string hex = digest->substr(k_prefix.size());
  if (hex.size() != 64) return std::nullopt;
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return hex;
}

Error fs_error(const std::error_code& ec) { return os_error(ec.value()); }

constexpr std::size_t k_gather = 256 * 1024;

// What the write jobs share with the task: the open file and the running
// checksum. Jobs run one at a time, and the task looks at it only after the
// last job it handed over has finished, so nothing here needs a lock. The
// jobs hold it too, so it outlives a task that stopped early.
struct FileState {
  fs::path folder;
  fs::path path;
  std::optional<platform::File> file;
  std::optional<platform::Sha256> sha;
  std::string writing;  // the bytes of the write in flight
};

// One job on the blocking pool and the task that may be waiting for it.
struct Op {
  std::mutex mutex;
  bool done = false;
  std::coroutine_handle<> waiter;
  Result<void> result;
};

class OpJob final : public runtime::BlockingJob {
 public:
  using Work = std::function<Result<void>()>;
  OpJob(std::shared_ptr<Op> op, Work work) : op_(std::move(op)), work_(std::move(work)) {}

  void run() override {
    Result<void> result;
    try {
      result = work_();
    } catch (...) {
      result = fail("background task failed");
    }
    finish(std::move(result));
  }
  void cancel() override { finish(fail("background task failed")); }

 private:
  void finish(Result<void> result) {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard lock(op_->mutex);
      op_->result = std::move(result);
      op_->done = true;
      waiter = op_->waiter;
    }
    if (waiter) runtime::schedule(waiter);
  }

  std::shared_ptr<Op> op_;
  Work work_;
};

struct OpAwaiter {
  std::shared_ptr<Op> op;
  bool await_ready() const {
    std::lock_guard lock(op->mutex);
    return op->done;
  }
  bool await_suspend(std::coroutine_handle<> handle) const {
    std::lock_guard lock(op->mutex);
    if (op->done) return false;
    op->waiter = handle;
    return true;
  }
  Result<void> await_resume() const { return std::move(op->result); }
};

std::shared_ptr<Op> start(OpJob::Work work) {
  auto op = std::make_shared<Op>();
  runtime::post_blocking(std::make_unique<OpJob>(op, std::move(work)));
  return op;
}

Result<void> write_all(FileState& file, std::string_view data) {
  return file.file->write_all(data);
}

// Streams pieces into the file on the blocking pool. One write is in flight
// while the next pieces gather (up to k_write_piece), so the network and the
// disk work at the same time; a write's failure shows at the next write or
// at the flush.
class PoolFileWriter {
 public:
  PoolFileWriter(std::shared_ptr<FileState> file, bool hash) : file_(std::move(file)), hash_(hash) {}

  // Creates the folder and the file.
  runtime::Task<Result<void>> open() {
    auto file = file_;
    const bool hash = hash_;
    // Named awaiters: g++ 12 destroys a temporary in a co_await operand twice.
    OpAwaiter opened{start([file, hash]() -> Result<void> {
      std::error_code ec;
      fs::create_directories(file->folder, ec);
      if (ec) return fail(fs_error(ec));
      auto created = platform::create_for_writing(file->path, true, 0644);
      if (!created) return fail(created.error());
      file->file.emplace(std::move(*created));
      if (hash) {
        auto sha = platform::Sha256::start();
        if (!sha) return fail(sha.error());
        file->sha.emplace(std::move(*sha));
      }
      return {};
    })};
    Result<void> result = co_await opened;
    co_return result;
  }

  // Hands a piece to the file. Pieces gather to k_gather and then go out
  // while the disk keeps up: small enough to be still warm in the cache
  // (writing big cold buffers costs far more than the extra hand-overs), big
  // enough not to wake a pool thread for every network read. Behind a slow
  // disk they gather up to k_write_piece before the task waits.
  runtime::Task<Result<void>> write(std::string_view piece) {
    if (pending_.capacity() < k_write_piece) pending_.reserve(k_write_piece);
    pending_.append(piece);
    while (pending_.size() >= k_write_piece || (pending_.size() >= k_gather && idle())) {
      if (auto done = co_await settle(); !done) co_return done;
      launch();
    }
    co_return Result<void>{};
  }

  // Every byte handed over is in the file, and the file is closed.
  runtime::Task<Result<void>> flush() {
    while (!pending_.empty()) {
      if (auto done = co_await settle(); !done) co_return done;
      launch();
    }
    if (auto done = co_await settle(); !done) co_return done;
    auto file = file_;
    OpAwaiter closed{start([file]() -> Result<void> { return file->file->close(); })};
    Result<void> result = co_await closed;
    co_return result;
  }

  // No write in flight, or the one in flight has finished.
  [[nodiscard]] bool idle() const {
    if (!in_flight_) return true;
    std::lock_guard lock(in_flight_->mutex);
    return in_flight_->done;
  }

  // Waits for the write in flight, if any, and gives its outcome.
  runtime::Task<Result<void>> settle() {
    if (!in_flight_) co_return Result<void>{};
    OpAwaiter written{std::exchange(in_flight_, nullptr)};
    Result<void> result = co_await written;
    co_return result;
  }

  // The file's SHA-256 in lower-case hex; call after flush.
  [[nodiscard]] std::string sha256_hex() const { return file_->sha->finish_hex(); }

 private:
  // Hands the gathered bytes (at most k_write_piece of them) to a pool
  // thread. Only after settle(): the job writes from the file's own buffer,
  // which is free again once the write before has finished. Two buffers
  // swap back and forth for the whole download, so a long download does
  // not churn the allocator.
  void launch() {
    std::string& out = file_->writing;
    out.clear();
    std::swap(out, pending_);
    if (out.size() > k_write_piece) {
      pending_.assign(out, k_write_piece);
      out.resize(k_write_piece);
    }
    auto file = file_;
    in_flight_ = start([file]() -> Result<void> {
      if (file->sha) file->sha->update(file->writing);
      return write_all(*file, file->writing);
    });
  }

  std::shared_ptr<FileState> file_;
  bool hash_;
  std::string pending_;
  std::shared_ptr<Op> in_flight_;
};

}  // namespace

std::optional<std::string> asset_file_name(std::string_view name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(name);
}

runtime::Task<Result<fs::path>> download_asset(AppHandle app, HttpClient client, model::Asset asset,
                                               std::optional<std::string> token, fs::path folder,
                                               std::string app_id, std::string label) {
  // The file must land directly in the folder, whatever the release says.
  const std::optional<std::string> file_name = asset_file_name(asset.name);
  if (!file_name) {
    co_return fail(fmt::format("Couldn't save {}: it has no usable file name", asset.name));
  }

  // 1-2. The address, the Accept header and the token.
  const bool proxy = uses_proxy();
  const bool public_address = !token && !proxy;
  const std::string url = public_address ? asset.browser_download_url : api_url(asset.url);
  Request request =
      with_accept(Request::get(url), public_address ? "*/*" : "application/octet-stream");
  if (token && proxy && on_account_server(url)) request = bearer(std::move(request), *token);

  // 3-4. The answer.
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return fail(reach_error(sent.error(), fmt::format("Couldn't download {}", asset.name)));
  Response response = std::move(*sent);
  if (!response.is_success()) {
    const int status = response.status();
    if (auto text = co_await proxy_error_text(std::move(response))) co_return fail(*text);
    co_return fail(fmt::format("Download of {} failed ({})", asset.name, status));
  }

  // 5. The total.
  const std::uint64_t total = response.content_length().value_or(asset.size);

  // 6-7. The folder and the file.
  const std::optional<std::string> expected_sha = sha256_hex(asset.digest);
  auto file = std::make_shared<FileState>();
  file->folder = folder;
  file->path = folder / *file_name;
  PoolFileWriter writer(file, expected_sha.has_value());
  if (auto opened = co_await writer.open(); !opened) co_return fail(opened.error());

  // 8. The body, piece by piece.
  std::uint64_t received = 0;
  std::uint64_t last_event = 0;
  while (true) {
    auto piece = co_await response.chunk();
    if (!piece) {
      (void)co_await writer.settle();
      co_return fail(reach_error(piece.error(), "Download interrupted"));
    }
    if (!*piece) break;
    if ((*piece)->empty()) continue;
    const std::uint64_t length = (*piece)->size();
    if (auto written = co_await writer.write(**piece); !written) {
      co_return fail(written.error());
    }
    received += length;
    if (received - last_event >= k_progress_step || received == total) {
      last_event = received;
      (void)model::emit_progress(app, model::ProgressPayload{.app_id = app_id,
                                                             .phase = "download",
                                                             .label = label,
                                                             .received = received,
                                                             .total = total});
    }
  }

  // 9. Flush and close.
  if (auto flushed = co_await writer.flush(); !flushed) co_return fail(flushed.error());

  if (expected_sha && writer.sha256_hex() != *expected_sha) {
    // A file that is not what the release published is not left where it
    // could be opened or run.
    // Named first: g++ 12 destroys a capturing lambda in a co_await operand twice.
    auto remove_bad = [bad = file->path] {
      std::error_code ignored;
      fs::remove(bad, ignored);
    };
    (void)co_await runtime::blocking(std::move(remove_bad));
    co_return fail(fmt::format("{} doesn't match the checksum its release gives, so it was not kept",
                               asset.name));
  }
  co_return file->path;
}

}  // namespace kelvra::net
