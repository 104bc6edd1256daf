// Shared pieces of the reliability tests: a quiet application handle, the
// launcher's own programs and a text search through every file of a folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handle/app_handle.h"
#include "platform/platform.h"
#include "testing/folder.h"
#include "testing/loopback.h"
#include "testing/stored_records.h"

namespace kelvra::reliability {

namespace fs = std::filesystem;
using testing::app_for;
using testing::k_stored_kinds;
using testing::read_file;
using testing::read_record_number;
using testing::record_token;
using testing::ScopedEnv;
using testing::StoredKind;
using testing::StoredKindInfo;
using testing::TempFolder;
using testing::write_file;
using testing::write_record;

// A program of build/bin.
inline fs::path bin_program(std::string_view name) {
  return testing::bin_dir() / platform::path_from_text(name);
}

// strace, when it is here and may trace (ptrace can be refused).
inline std::optional<fs::path> working_strace() {
  auto strace = platform::find_program("strace");
  if (!strace) return std::nullopt;
  auto probe = platform::run_captured(*strace, {"-f", "-o", "/dev/null", "true"});
  if (!probe || probe->exit_code != 0) return std::nullopt;
  return *strace;
}

// Every regular file under `root` whose bytes hold `needle`, as paths
// relative to `root`.
inline std::vector<std::string> files_holding(const fs::path& root, std::string_view needle) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && read_file(it->path()).find(needle) != std::string::npos) {
      found.push_back(platform::path_text(it->path().lexically_relative(root)));
    }
  }
  return found;
}

}  // namespace kelvra::reliability
