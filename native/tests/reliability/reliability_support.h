// Shared pieces of the reliability tests: a scoped folder, an environment
// variable set for one test, the launcher's own programs and a text search
// through every file of a folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_handle.h"
#include "store/test_folder.h"

namespace kelvra::reliability {

namespace fs = std::filesystem;
using store::testing::file_text;
using store::testing::TestFolder;
using store::testing::write_file;

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

inline AppHandle app_for(const fs::path& data_dir) {
  AppHandle app;
  app.events = std::make_shared<NoEvents>();
  app.data_dir_override = data_dir;
  return app;
}

// Sets (or, with none, unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* saved = std::getenv(name)) saved_ = saved;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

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
    if (it->is_regular_file() && file_text(it->path()).find(needle) != std::string::npos) {
      found.push_back(it->path().lexically_relative(root).string());
    }
  }
  return found;
}

}  // namespace kelvra::reliability
