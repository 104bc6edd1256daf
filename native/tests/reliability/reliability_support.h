// Shared pieces of the reliability tests: a quiet application handle, the
// launcher's own programs and a text search through every file of a folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/test_support.h"
#include "platform/platform.h"
#include "store/app_handle.h"
#include "store/test_folder.h"
#include "tests/reliability/stored_records.h"

namespace kelvra::reliability {

namespace fs = std::filesystem;
using net::testing_support::ScopedEnv;
using store::testing::file_text;
using store::testing::TestFolder;
using store::testing::write_file;

// A program of build/bin (KELVRA_BIN_DIR, else beside the test binary).
inline fs::path bin_program(std::string_view name) {
  const fs::path program = platform::path_from_text(name);
  if (auto dir = platform::env("KELVRA_BIN_DIR")) return platform::path_from_text(*dir) / program;
  return fs::read_symlink("/proc/self/exe").parent_path() / program;
}

// Every regular file under `root` whose bytes hold `needle`, as paths
// relative to `root`.
inline std::vector<std::string> files_holding(const fs::path& root, std::string_view needle) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && file_text(it->path()).find(needle) != std::string::npos) {
      found.push_back(platform::path_text(it->path().lexically_relative(root)));
    }
  }
  return found;
}

}  // namespace kelvra::reliability
