#include "store/settings.h"

#include "json/record.h"
#include "store/stored_file.h"

namespace kelvra::store {

model::Settings load_settings(const AppHandle& app) {
  auto text = read_stored_file(app, k_settings_file);
  if (!text) return {};
  return json::from_text<model::Settings>(*text).value_or(model::Settings{});
}

Result<void> save_settings_file(const AppHandle& app, const model::Settings& settings) {
  return write_stored_file(app, k_settings_file, json::to_pretty(settings));
}

}  // namespace kelvra::store
