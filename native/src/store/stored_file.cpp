#include "store/stored_file.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/blocking.h"
#include "base/text.h"
#include "config/app_config.h"
#include "platform/platform.h"

namespace kelvra::store {

namespace {

// One mutex per target path. The registry is never destroyed, so a command
// still writing while the process exits cannot meet a dead lock table.
std::mutex& write_lock_for(const fs::path& target) {
  static auto* registry_mutex = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard guard(*registry_mutex);
  auto& lock = (*locks)[platform::path_text(target.lexically_normal())];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

fs::path temporary_for(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

struct FileRead {
  Result<std::string> text;
  // Whether a regular file is there, read or not; a missing file, a folder,
  // a pipe or a device count as no stored file at all.
  bool regular = false;
};

FileRead read_file(const fs::path& path) {
  // Opened without blocking and refused unless it is a regular file: a pipe
  // or a device of the stored file's name must not hold the command until
  // something writes to it.
  auto file = platform::open_for_reading(path);
  if (!file) return {fail(file.error()), platform::file_facts(path).has_value()};
  // Bounded as answers are: a file past the bound (a sparse one costs no
  // disk) is damaged, and is not read into memory, whatever size it states.
  const auto too_large = [] {
    return FileRead{fail(fmt::format("the file is larger than {} MiB", k_stored_file_limit >> 20)),
                    true};
  };
  const auto size = file->size();
  if (size && *size > k_stored_file_limit) return too_large();
  std::string text;
  // Room for what the file states, so its text is copied once.
  if (size) text.reserve(static_cast<std::size_t>(*size));
  std::uint8_t buffer[16384];
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return {fail(got.error()), true};
    if (*got == 0) break;
    if (text.size() + *got > k_stored_file_limit) return too_large();
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
  // A fixed text, word for word what callers and their tests expect.
  if (!is_valid_utf8(text)) return {fail("stream did not contain valid UTF-8"), true};
  return {std::move(text), true};
}

// Whether the write must keep the file it replaces (see StoredFileRules).
bool must_keep(const FileRead& current, const StoredFileRules& rules) {
  if (!rules.keep_unless_reads || !current.regular) return false;
  return !current.text || !rules.keep_unless_reads(*current.text);
}

bool is_folder_entry(const fs::path& path) {
  return platform::is_folder(path) && !platform::is_link(path);
}

// A folder at one of the names a write uses is no file of ours: it is set
// aside once, as "<name>.folder" when that name is free, and otherwise the
// write fails naming it.
Result<void> set_aside_folder(const fs::path& path) {
  if (!is_folder_entry(path)) return {};
  fs::path aside = path;
  aside += k_set_aside_suffix;
  (void)platform::move_entry(path, aside);
  if (!is_folder_entry(path)) return {};
  return fail(
      fmt::format("Couldn't write {}: a folder is in its place", platform::path_text(path)));
}

// Keeps the target as "<name>.unreadable", in place of an earlier copy.
Result<void> keep_unreadable(const fs::path& target) {
  fs::path kept = target;
  kept += k_unreadable_suffix;
  if (auto aside = set_aside_folder(kept); !aside) return aside;
  return platform::link_or_move(target, kept);
}

// The caller holds the target's write locks.
Result<void> replace_file(const fs::path& target, std::string_view text, FileAccess access,
                          bool keep_target) {
  const fs::path temp = temporary_for(target);
  // Whatever file stands at the temporary name (a leftover, a pipe, a link)
  // goes first and the file is made new: never waited on, never written
  // through. A folder there is set aside.
  const unsigned mode = access == FileAccess::owner_only ? platform::k_owner_only_mode : 0666;
  if (auto aside = set_aside_folder(temp); !aside) return aside;
  if (auto removed = platform::remove_entry(temp); !removed) return fail(removed.error());
  auto file = platform::create_new_file(temp, mode);
  if (!file) return fail(file.error());
  auto written = file->write_all(text);
  // Flushed before the move: after a crash the target is the old file or
  // the whole new one, never an empty or partial file.
  if (written) written = file->flush_to_disk();
  if (auto closed = file->close(); !closed && written) written = closed;
  if (!written) return written;
  if (keep_target) {
    if (auto kept = keep_unreadable(target); !kept) return kept;
  }
  if (auto moved = platform::replace_file(temp, target); !moved) return moved;
  // The folder's entries too, so a power loss cannot bring the replaced file back.
  return platform::flush_folder(target.parent_path());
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
    // A fixed text, word for word what the page shows.
    if (!roaming) return fail("unknown path");
    dir = *roaming / platform::path_from_text(config::k_identifier);
  }
  if (auto made = platform::create_folders(dir); !made) return fail(made.error());
  return dir;
}

Result<std::string> read_text_file(const fs::path& path) {
  assert_may_block("store::read_text_file");
  return read_file(path).text;
}

Result<std::string> read_stored_file(const AppHandle& app, std::string_view name) {
  assert_may_block("store::read_stored_file");
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  // A reader holds the folder's lock while it has the file open: on Windows
  // an open file stops a writer's replace, here and in other launchers.
  auto lock = platform::lock_folder(*dir);
  if (!lock) return fail(lock.error());
  return read_text_file(*dir / platform::path_from_text(name));
}

StampedRead read_stored_file_unless(const AppHandle& app, std::string_view name,
                                    const std::optional<StoredFileStamp>& known) {
  assert_may_block("store::read_stored_file_unless");
  StampedRead read;
  auto dir = app_data_dir(app);
  if (!dir) {
    read.text = fail(dir.error());
    return read;
  }
  auto lock = platform::lock_folder(*dir);
  if (!lock) {
    read.text = fail(lock.error());
    return read;
  }
  const fs::path path = *dir / platform::path_from_text(name);
  if (const auto facts = platform::file_facts(path)) {
    read.stamp = StoredFileStamp{facts->size, facts->modified};
    read.settled = facts->modified < std::chrono::system_clock::now() - std::chrono::seconds(2);
  }
  if (read.stamp && known && *read.stamp == *known) {
    read.unchanged = true;
    return read;
  }
  read.text = read_text_file(path);
  return read;
}

Result<void> write_stored_file(const AppHandle& app, std::string_view name, std::string_view text,
                               const StoredFileRules& rules) {
  assert_may_block("store::write_stored_file");
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / platform::path_from_text(name);
  auto locks = lock_for_writing(target);
  if (!locks) return fail(locks.error());
  const bool keep = rules.keep_unless_reads && must_keep(read_file(target), rules);
  return replace_file(target, text, rules.access, keep);
}

Result<void> update_stored_file(const AppHandle& app, std::string_view name,
                                const StoredFileChange& change, const StoredFileRules& rules) {
  assert_may_block("store::update_stored_file");
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / platform::path_from_text(name);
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
