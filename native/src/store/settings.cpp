#include "store/settings.h"

#include "json/record.h"
#include "store/stored_file.h"

namespace kelvra::store {

namespace {

// A file that does not read is kept beside the new one rather than
// overwritten, so settings written by hand are not lost to a slip.
StoredFileRules settings_rules() {
  return {.access = FileAccess::usual, .keep_unless_reads = [](std::string_view text) {
            return json::from_text<model::Settings>(text).has_value();
          }};
}

}  // namespace

model::Settings load_settings(const AppHandle& app) {
  auto text = read_stored_file(app, k_settings_file);
  if (!text) return {};
  return json::from_text<model::Settings>(*text).value_or(model::Settings{});
}

Result<void> save_settings_file(const AppHandle& app, const model::Settings& settings) {
  return write_stored_file(app, k_settings_file, json::to_pretty(settings), settings_rules());
}

}  // namespace kelvra::store
