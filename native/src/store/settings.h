// settings.json: the stored Settings.
#pragma once

#include "base/error.h"
#include "handle/app_handle.h"
#include "model/settings.h"

namespace kelvra::store {

inline constexpr char k_settings_file[] = "settings.json";

// The stored settings; empty when the file is missing, unreadable or not a
// valid Settings record. Never fails and never touches the file.
[[nodiscard]] model::Settings load_settings(const AppHandle& app);

// Replaces settings.json with exactly these settings. A settings.json that is
// there but does not read is first kept as settings.json.unreadable.
[[nodiscard]] Result<void> save_settings_file(const AppHandle& app,
                                              const model::Settings& settings);

}  // namespace kelvra::store
