#include "store/stored_file.h"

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

// The caller holds the target's write lock.
Result<void> replace_file(const fs::path& target, std::string_view text) {
  const fs::path temp = temporary_for(target);
  auto file = platform::create_for_writing(temp);
  if (!file) return fail(file.error());
  auto written = file->write_all(text);
  // Flushed before the move: after a crash the target is the old file or
  // the whole new one, never an empty or partial file.
  if (written) written = file->flush_to_disk();
  if (auto closed = file->close(); !closed && written) written = closed;
  if (!written) return written;
  return platform::replace_file(temp, target);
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

Result<std::string> read_text_file(const fs::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return fail(file.error());
  std::string text;
  std::uint8_t buffer[16384];
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_stored_file(const AppHandle& app, std::string_view name) {
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  return read_text_file(*dir / name);
}

Result<void> write_stored_file(const AppHandle& app, std::string_view name, std::string_view text) {
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / name;
  std::lock_guard lock(write_lock_for(target));
  return replace_file(target, text);
}

Result<void> update_stored_file(const AppHandle& app, std::string_view name,
                                const StoredFileChange& change) {
  auto dir = app_data_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / name;
  std::lock_guard lock(write_lock_for(target));
  std::optional<std::string> current;
  if (auto text = read_text_file(target)) current = std::move(*text);
  auto next = change(std::move(current));
  if (!next) return fail(next.error());
  return replace_file(target, *next);
}

}  // namespace kelvra::store
