#include "store/installed.h"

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

}  // namespace

model::Installed load_installed(const AppHandle& app) {
  return installed_from(read_stored_file(app, k_installed_file));
}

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
