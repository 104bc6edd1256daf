// Shared pieces of the reliability tests: a quiet application handle, the
// launcher's own programs and a text search through every file of a folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/loopback.h"
#include "handle/app_handle.h"
#include "testing/folder.h"
#include "tests/reliability/stored_records.h"

namespace kelvra::reliability {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// A program of build/bin (KELVRA_BIN_DIR, else beside the test binary).
inline fs::path bin_program(std::string_view name) {
  if (const char* dir = std::getenv("KELVRA_BIN_DIR")) return fs::path(dir) / name;
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// Every regular file under `root` whose bytes hold `needle`, as paths
// relative to `root`.
inline std::vector<std::string> files_holding(const fs::path& root, std::string_view needle) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && read_file(it->path()).find(needle) != std::string::npos) {
      found.push_back(it->path().lexically_relative(root).string());
    }
  }
  return found;
}

}  // namespace kelvra::reliability
