#include "store/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "platform/platform.h"

namespace kelvra::store {

namespace {

// One mutex per target path. The registry is never destroyed, so a command
// still writing while the process exits cannot meet a dead lock table.
std::mutex& write_lock_for(const fs::path& target) {
  static auto* registry_mutex = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard guard(*registry_mutex);
  auto& lock = (*locks)[target.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

fs::path temporary_for(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

struct FileRead {
  Result<std::string> text;
  // Whether a regular file is there, read or not; a missing file, a folder,
  // a pipe or a device count as no stored file at all.
  bool regular = false;
};

bool is_regular(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

FileRead read_file(const fs::path& path) {
  // Without blocking: a pipe or a device of the stored file's name must not
  // hold the command until something writes to it.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Error error = last_os_error();
    return {fail(std::move(error)), is_regular(path)};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    Error error = last_os_error();
    ::close(fd);
    return {fail(std::move(error)), false};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return {fail(os_error(EISDIR)), false};
    return {fail("Not a regular file"), false};
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return {fail(os_error(code)), true};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return {fail("stream did not contain valid UTF-8"), true};
  return {std::move(text), true};
}

// Whether the write must keep the file it replaces (see StoredFileRules).
bool must_keep(const FileRead& current, const StoredFileRules& rules) {
  if (!rules.keep_unless_reads || !current.regular) return false;
  return !current.text || !rules.keep_unless_reads(*current.text);
}

// Keeps the target as "<name>.unreadable", in place of an earlier copy. A
// second name for the same file keeps it without a moment in which the
// target is missing; where the file system has no such names, it is moved.
Result<void> keep_unreadable(const fs::path& target) {
  fs::path kept = target;
  kept += k_unreadable_suffix;
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  if (::link(target.c_str(), kept.c_str()) == 0) return {};
  if (::rename(target.c_str(), kept.c_str()) != 0) return fail(last_os_error());
  return {};
}

// Flushes the folder's entries, so the rename itself reaches the disk and a
// power loss cannot bring the replaced file back.
Result<void> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  Result<void> synced;
  // EINVAL: this file system cannot flush a folder; the rename stands as it is.
  if (::fsync(fd) != 0 && errno != EINVAL) synced = fail(last_os_error());
  ::close(fd);
  return synced;
}

// The caller holds the target's write locks.
Result<void> replace_file(const fs::path& target, std::string_view text, FileAccess access,
                          bool keep_target) {
  const fs::path temp = temporary_for(target);
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(last_os_error());
  Result<void> written;
  // A temporary file left by an earlier write keeps the mode it had; narrow
  // it before the first byte goes in.
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) written = fail(last_os_error());
  if (written) written = write_all(fd, text);
  // Flushed before the move: after a crash the target is the old file or
  // the whole new one, never an empty or partial file.
  if (written && ::fsync(fd) != 0) written = fail(last_os_error());
  if (::close(fd) != 0 && written) written = fail(last_os_error());
  if (!written) return written;
  if (keep_target) {
    if (auto kept = keep_unreadable(target); !kept) return kept;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_os_error());
  return sync_folder(target.parent_path());
}

// The file's lock inside the process, then the folder's across processes;
// released in the other order.
struct WriteLocks {
  std::unique_lock<std::mutex> in_process;
  platform::FolderLock across_processes;
};

Result<WriteLocks> lock_for_writing(const fs::path& target) {
  std::unique_lock in_process(write_lock_for(target));
  auto across = platform::lock_folder(target.parent_path());
  if (!across) return fail(across.error());
  return WriteLocks{std::move(in_process), std::move(*across)};
}

}  // namespace

Result<fs::path> app_data_dir(const AppHandle& app) {
  fs::path dir;
  if (app.data_dir_override) {
    dir = *app.data_dir_override;
  } else {
    auto roaming = platform::roaming_app_data_dir();
    if (!roaming) return fail("unknown path");
    dir = *roaming / k_app_identifier;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  return dir;
}

Result<std::string> read_text_file(const fs::path& path) { return read_file(path).text; }

Result<std::string> read_stored_file(const AppHandle& app, std::string_view name) {
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  return read_text_file(*dir / name);
}

Result<void> write_stored_file(const AppHandle& app, std::string_view name, std::string_view text,
                               const StoredFileRules& rules) {
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / name;
  auto locks = lock_for_writing(target);
  if (!locks) return fail(locks.error());
  const bool keep = rules.keep_unless_reads && must_keep(read_file(target), rules);
  return replace_file(target, text, rules.access, keep);
}

Result<void> update_stored_file(const AppHandle& app, std::string_view name,
                                const StoredFileChange& change, const StoredFileRules& rules) {
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / name;
  auto locks = lock_for_writing(target);
  if (!locks) return fail(locks.error());
  FileRead current = read_file(target);
  const bool keep = must_keep(current, rules);
  std::optional<std::string> text;
  if (current.text) text = std::move(*current.text);
  auto next = change(std::move(text));
  if (!next) return fail(next.error());
  return replace_file(target, *next, rules.access, keep);
}

}  // namespace kelvra::store
