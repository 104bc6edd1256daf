#include "store/installed.h"

#include <mutex>
#include <optional>

#include "json/record.h"
#include "store/stored_file.h"

namespace kelvra::store {

namespace {

model::Installed installed_from(const Result<std::string>& text) {
  if (!text) return {};
  return json::from_text<model::Installed>(*text).value_or(model::Installed{});
}

// A file that does not read stands for records the user still has: it is
// kept beside the new one rather than overwritten.
StoredFileRules installed_rules() {
  return {.access = FileAccess::usual, .keep_unless_reads = [](std::string_view text) {
            return json::from_text<model::Installed>(text).has_value();
          }};
}

// The last record read, with the file's folder, stamp and text. One entry: a
// process stores its records in one folder.
struct ParsedInstalled {
  std::optional<fs::path> folder;
  std::optional<StoredFileStamp> stamp;
  bool settled = false;
  std::string text;
  std::shared_ptr<const model::Installed> installed;
};

std::mutex& parsed_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

ParsedInstalled& parsed() {
  static auto* last = new ParsedInstalled;
  return *last;
}

}  // namespace

std::shared_ptr<const model::Installed> load_installed_shared(const AppHandle& app) {
  std::optional<fs::path> folder;
  if (auto dir = app_data_dir(app)) folder = std::move(*dir);
  std::optional<StoredFileStamp> known;
  {
    std::lock_guard guard(parsed_lock());
    const ParsedInstalled& last = parsed();
    if (folder && last.installed && last.settled && last.folder == folder) known = last.stamp;
  }
  for (;;) {
    StampedRead read = read_stored_file_unless(app, k_installed_file, known);
    // Held while parsing too: the checks that read the file at the same time
    // (all of them, while it is too young for its stamp to tell) take the one
    // parse of its text instead of each making its own.
    std::lock_guard guard(parsed_lock());
    ParsedInstalled& last = parsed();
    const bool same_place = last.installed && last.folder == folder;
    if (read.unchanged) {
      if (same_place && last.stamp == read.stamp) return last.installed;
      // Another check replaced the record of that stamp meanwhile.
      known.reset();
      continue;
    }
    // A file that could not be looked at or read is not kept: the next check
    // tries again.
    if (!folder || !read.stamp || !read.text) {
      last = {};
      return std::make_shared<const model::Installed>(installed_from(read.text));
    }
    if (!(same_place && last.text == *read.text)) {
      last.installed = std::make_shared<const model::Installed>(installed_from(read.text));
      last.text = std::move(*read.text);
    }
    last.folder = std::move(folder);
    last.stamp = read.stamp;
    last.settled = read.settled;
    return last.installed;
  }
}

model::Installed load_installed(const AppHandle& app) { return *load_installed_shared(app); }

Result<void> save_installed(const AppHandle& app, const model::Installed& installed) {
  return write_stored_file(app, k_installed_file, json::to_pretty(installed), installed_rules());
}

Result<void> update_installed(const AppHandle& app,
                              const std::function<void(model::Installed&)>& change) {
  return update_stored_file(
      app, k_installed_file,
      [&](std::optional<std::string> current) -> Result<std::string> {
        model::Installed installed =
            current ? installed_from(std::move(*current)) : model::Installed{};
        change(installed);
        return json::to_pretty(installed);
      },
      installed_rules());
}

}  // namespace kelvra::store
