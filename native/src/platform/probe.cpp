// What stands at a path, the same on every system.
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace kelvra::platform {

bool exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

}  // namespace kelvra::platform
