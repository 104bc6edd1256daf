#include "net/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "model/progress.h"
#include "net/github.h"
#include "platform/platform.h"

namespace kelvra::net {
namespace {

namespace fs = std::filesystem;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What a release's digest asks to be checked. Its algorithm is the text
// before the first ":" (all of it when there is none), read without white
// space at its ends and without "-", in any letter case, so " SHA-256 :"
// is "sha256" too and cannot switch the check off. For "sha256" the rest
// must be 64 hex digits, given back in lower case; any other form of it is
// no digest this file can match. No digest, or another algorithm, means no
// check.
enum class DigestForm { none, sha256, broken };
struct Digest {
  DigestForm form = DigestForm::none;
  std::string hex;
};

Digest read_digest(const std::optional<std::string>& digest) {
  if (!digest) return {};
  const std::string_view text = *digest;
  const std::size_t colon = std::min(text.find(':'), text.size());
  std::string algorithm;
  for (const char c : trim_white_space(text.substr(0, colon))) {
    if (c != '-') algorithm += ascii_lower(c);
  }
  if (algorithm != "sha256") return {};
  const std::string_view value = text.substr(std::min(colon + 1, text.size()));
  Digest out{.form = DigestForm::broken, .hex = {}};
  if (colon == text.size() || value.size() != 64) return out;
  for (const char c : value) {
    const char lower = ascii_lower(c);
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return out;
    out.hex += lower;
  }
  out.form = DigestForm::sha256;
  return out;
}

// A download goes to NAME.part until it is whole and checked.
constexpr std::string_view k_partial_suffix = ".part";
// Windows takes names of at most this many UTF-16 units.
constexpr std::size_t k_longest_windows_name = 255;

Error mismatch_error(std::string_view name) {
  return make_error(
      fmt::format("{} doesn't match the checksum its release gives, so it was not kept", name));
}

// An answer larger than the size the release gives its file.
Error too_large_error() {
  return make_error("Download interrupted",
                    make_error("the answer is larger than the release says"));
}

// How much gathers before it goes to the disk while the disk keeps up.
constexpr std::size_t k_gather = 512 * 1024;
// Room in each buffer the reactor reads into: all the body that may wait
// unread, so what has arrived is never moved to a larger buffer, also while
// the reader is behind (the checksum and the disk share the cores with it).
constexpr std::size_t k_batch_room = k_unread_limit + k_stream_receive_buffer;
// Written buffers kept for the next reads: as many as can be in use at once
// (a write's batches of at least k_progress_step, the batches gathering
// behind it up to one past a piece, the reader's and the reactor's), so no
// read needs a fresh buffer, fresh pages to fault in, while the disk keeps up.
constexpr std::size_t k_spare_buffers = 2 * (k_write_piece / k_progress_step) + 3;

// What the file jobs share with the task: the open file, the running
// checksum and the batches being written. A write job (the file) and a
// checksum job (the digest) may run side by side over the same batches,
// which neither changes; the next pair starts only after both have
// finished, and the task looks at this only then, so nothing here needs a
// lock. The jobs hold it too, so it outlives a task that stopped early.
struct FileState {
  fs::path folder;
  fs::path path;  // the partial file, NAME.part
  std::optional<platform::File> file;
  std::optional<platform::Sha256> sha;
  std::vector<std::string> writing;  // the batches of the write in flight
};

// A file step on the blocking pool, started as soon as it is known.
using FileStep = runtime::Started<Result<void>>;

// A file step's own outcome. One that ended without a result (a fault
// inside it, or the pool could not run it) fails with the download's own
// text rather than the runtime's report.
Result<void> step_outcome(Result<Result<void>> done) {
  if (!done) return fail("background task failed");
  return std::move(*done);
}

Result<void> write_all(FileState& file, std::string_view data) {
  return file.file->write_all(data);
}

// Streams batches into the file on the blocking pool. One write is in
// flight while the next batches gather (up to k_write_piece), so the network
// and the disk work at the same time, and the checksum of a write runs
// beside it; a write's failure shows at the next write or at the flush.
// Batches move between the reader, this writer and the jobs whole, never
// copied, and come back as spare buffers for the next reads.
class PoolFileWriter {
 public:
  PoolFileWriter(std::shared_ptr<FileState> file, bool hash)
      : file_(std::move(file)), hash_(hash) {}

  // Creates the folder and the file.
  runtime::Task<Result<void>> open() {
    auto file = file_;
    const bool hash = hash_;
    // Named first: g++ 12 destroys a capturing lambda in a co_await operand twice.
    FileStep opened = runtime::start_blocking([file, hash]() -> Result<void> {
      if (auto made = platform::create_folders(file->folder); !made) return made;
      // A fresh file every time: whatever stood under the name (a link to
      // somewhere else included) goes, so no byte is written through it.
      if (auto removed = platform::remove_entry(file->path); !removed) {
        return fail(removed.error());
      }
      auto created = platform::create_new_file(file->path, 0644);
      if (!created) return fail(created.error());
      file->file.emplace(std::move(*created));
      if (hash) {
        auto sha = platform::Sha256::start();
        if (!sha) return fail(sha.error());
        file->sha.emplace(std::move(*sha));
      }
      return {};
    });
    co_return step_outcome(co_await opened);
  }

  // Takes `batch` for the file and leaves in its place an empty buffer to
  // read into next. Batches gather to k_gather and then go out while the
  // disk keeps up: small enough to be still warm in the cache (writing big
  // cold buffers costs far more than the extra hand-overs), big enough not
  // to wake a pool thread for every network read. Behind a slow disk they
  // gather up to k_write_piece before the task waits.
  runtime::Task<Result<void>> write(std::string& batch) {
    pending_bytes_ += batch.size();
    pending_.push_back(std::move(batch));
    batch = spare();
    while (pending_bytes_ >= k_write_piece || (pending_bytes_ >= k_gather && idle())) {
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
    FileStep closed =
        runtime::start_blocking([file]() -> Result<void> { return file->file->close(); });
    co_return step_outcome(co_await closed);
  }

  // No jobs in flight, or the ones in flight have finished.
  [[nodiscard]] bool idle() const { return finished(writing_) && finished(hashing_); }

  // Waits for the jobs in flight, if any, and gives their outcome (the
  // write's failure first).
  runtime::Task<Result<void>> settle() {
    Result<void> written;
    if (writing_) {
      FileStep done = std::exchange(writing_, {});
      written = step_outcome(co_await done);
    }
    if (hashing_) {
      FileStep done = std::exchange(hashing_, {});
      Result<void> hashed = step_outcome(co_await done);
      if (written && !hashed) written = std::move(hashed);
    }
    co_return written;
  }

  // The file's SHA-256 in lower-case hex; call after flush.
  [[nodiscard]] std::string sha256_hex() const { return file_->sha->finish_hex(); }

 private:
  static bool finished(const FileStep& step) { return !step || step.finished(); }

  std::string spare() {
    std::string buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
      buffer.clear();
    }
    buffer.reserve(k_batch_room);
    return buffer;
  }

  // Hands the oldest gathered batches (at most k_write_piece of them, or one
  // larger batch) to the pool. Only after settle(): the jobs read the file's
  // own list of batches, which is free again once the jobs before have
  // finished.
  void launch() {
    // A few spare buffers serve the reads; more would only hold memory.
    for (std::string& done : file_->writing) {
      if (spare_.size() < k_spare_buffers) spare_.push_back(std::move(done));
    }
    file_->writing.clear();
    std::size_t bytes = 0;
    std::size_t count = 0;
    while (count < pending_.size() &&
           (count == 0 || bytes + pending_[count].size() <= k_write_piece)) {
      bytes += pending_[count].size();
      file_->writing.push_back(std::move(pending_[count]));
      ++count;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    pending_bytes_ -= bytes;
    auto file = file_;
    writing_ = runtime::start_blocking([file]() -> Result<void> {
      for (const std::string& batch : file->writing) {
        if (auto written = write_all(*file, batch); !written) return written;
      }
      return {};
    });
    if (file_->sha) {
      hashing_ = runtime::start_blocking([file]() -> Result<void> {
        for (const std::string& batch : file->writing) file->sha->update(batch);
        return {};
      });
    }
  }

  std::shared_ptr<FileState> file_;
  bool hash_;
  std::vector<std::string> pending_;
  std::size_t pending_bytes_ = 0;
  std::vector<std::string> spare_;
  FileStep writing_;
  FileStep hashing_;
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
  // The name also goes on installer command lines and must stand as one
  // file on every system the launcher runs on, Windows included, its
  // partial file's name too.
  if (!is_windows_safe_name(name) ||
      utf16_length(name) + k_partial_suffix.size() > k_longest_windows_name) {
    return std::nullopt;
  }
  return std::string(name);
}

runtime::Task<Result<fs::path>> download_asset(AppHandle app, HttpClient client, model::Asset asset,
                                               std::optional<std::string> token, fs::path folder,
                                               std::string app_id, std::string label) {
  // The file must land directly in the folder, whatever the release says,
  // and the release must give a digest this file could match.
  const std::optional<std::string> file_name = asset_file_name(asset.name);
  if (!file_name) {
    co_return fail(fmt::format("Couldn't save {}: it has no usable file name", asset.name));
  }
  const Digest digest = read_digest(asset.digest);
  if (digest.form == DigestForm::broken) co_return fail(mismatch_error(asset.name));

  // The address, the Accept header and the token.
  const bool proxy = uses_proxy();
  const bool public_address = !token && !proxy;
  const std::string url = public_address ? asset.browser_download_url : api_url(asset.url);
  Request request =
      with_accept(Request::get(url), public_address ? "*/*" : "application/octet-stream");
  request.stream_body();
  if (token && proxy && on_account_server(url)) request = bearer(std::move(request), *token);

  // The answer, and the total it states.
  auto sent = co_await client.send(std::move(request));
  if (!sent)
    co_return fail(reach_error(sent.error(), fmt::format("Couldn't download {}", asset.name)));
  Response response = std::move(*sent);
  if (!response.is_success()) {
    const int status = response.status();
    if (auto text = co_await proxy_error_text(std::move(response))) co_return fail(*text);
    co_return fail(fmt::format("Download of {} failed ({})", asset.name, status));
  }
  // An answer that states more than the release's file holds is not that
  // file: it fails at the head, before a byte of it is read.
  if (auto stated = response.content_length(); stated && asset.size != 0 && *stated > asset.size) {
    co_return fail(too_large_error());
  }
  const std::uint64_t total = response.content_length().value_or(asset.size);

  // The folder and the partial file. A file of the name stays as it is
  // until the new one is whole and checked.
  auto file = std::make_shared<FileState>();
  file->folder = folder;
  file->path = folder / platform::path_from_text(*file_name + std::string(k_partial_suffix));
  const fs::path final_path = folder / platform::path_from_text(*file_name);
  PoolFileWriter writer(file, digest.form == DigestForm::sha256);
  if (auto opened = co_await writer.open(); !opened) co_return fail(opened.error());

  // The body in batches of what has arrived, with an event every 256 KiB
  // and at the total. A batch counts as the pieces it would have been cut
  // into at those points, so the events fall where they would for pieces
  // that arrive one by one.
  std::uint64_t received = 0;
  std::uint64_t last_event = 0;
  std::string batch;
  while (true) {
    // Waking for a step's worth at a time keeps each event as timely as
    // with pieces that come one by one.
    auto more = co_await response.read_into(batch, k_progress_step);
    if (!more) {
      // Every byte that arrived goes into the partial file; the broken
      // answer is what the user is told about.
      (void)co_await writer.flush();
      co_return fail(reach_error(more.error(), "Download interrupted"));
    }
    if (!*more) break;
    const std::uint64_t before = received;
    received += batch.size();
    if (auto written = co_await writer.write(batch); !written) co_return fail(written.error());
    // The release says how large its file is; an answer that goes on past
    // that is not the file, however long it would go on.
    if (asset.size != 0 && received > asset.size) {
      (void)co_await writer.flush();
      co_return fail(too_large_error());
    }
    for (;;) {
      std::optional<std::uint64_t> at;
      if (last_event + k_progress_step <= received) at = last_event + k_progress_step;
      if (total > std::max(before, last_event) && total <= received && (!at || total < *at)) {
        at = total;
      }
      if (!at) break;
      last_event = *at;
      (void)model::emit_progress(app, model::ProgressPayload{.app_id = app_id,
                                                             .phase = "download",
                                                             .label = label,
                                                             .received = *at,
                                                             .total = total});
    }
  }

  // Flush and close, check, and put the file in its place.
  if (auto flushed = co_await writer.flush(); !flushed) co_return fail(flushed.error());
  if (digest.form == DigestForm::sha256 && writer.sha256_hex() != digest.hex) {
    // A file that is not what the release published is not left where it
    // could be opened or run.
    // Named first: g++ 12 destroys a capturing lambda in a co_await operand twice.
    auto remove_bad = [bad = file->path] { (void)platform::remove_entry(bad); };
    (void)co_await runtime::blocking(std::move(remove_bad));
    co_return fail(mismatch_error(asset.name));
  }
  // A rename replaces the name itself, also when it is a link.
  FileStep placed = runtime::start_blocking([from = file->path, to = final_path]() -> Result<void> {
    return platform::replace_file(from, to);
  });
  if (Result<void> moved = step_outcome(co_await placed); !moved) co_return fail(moved.error());
  co_return final_path;
}

}  // namespace kelvra::net
