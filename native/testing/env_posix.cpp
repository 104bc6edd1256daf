// The environment and system error texts of the test kit on POSIX.
#include <stdlib.h>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

bool on_windows() { return false; }

fs::path bin_dir() {
  if (auto dir = platform::env("KELVRA_BIN_DIR"); dir && !dir->empty()) {
    return platform::path_from_text(*dir);
  }
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path();
}

std::string program_file_name(std::string_view program) { return std::string(program); }

void use_temp_folder(ScopedEnv& env, const fs::path& folder) {
  env.set("TMPDIR", platform::path_text(folder));
}

std::string system_error_text(std::string_view posix_text, unsigned long) {
  return std::string(posix_text);
}

}  // namespace kelvra::testing
