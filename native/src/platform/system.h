// What each system's implementation gives the services that are the same on
// every system (opener.cpp, lock.cpp beside this file). Not for callers
// outside platform/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace kelvra::platform::system {

// Opens an address or a path with the system's own handler.
[[nodiscard]] Result<void> open(std::string_view address_or_path);

// Shows the item, given as an absolute path, selected in the file manager.
[[nodiscard]] Result<void> reveal(const std::filesystem::path& absolute);

// Drops the folder lock held by `handle`.
void unlock_folder(std::intptr_t handle);

}  // namespace kelvra::platform::system
