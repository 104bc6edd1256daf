// The pieces the app flows share: their progress phases, the clock of their
// records, how this system compares recorded paths and the work folder a
// flow's downloads land in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "handle/app_handle.h"
#include "install/places.h"  // PathCase, how this system compares recorded paths

namespace kelvra::install {

namespace fs = std::filesystem;

// Sends one "progress" event for the app with `received` and `total` 0; a lost
// event is ignored.
void emit_phase(const AppHandle& app, std::string_view app_id, std::string_view phase,
                std::string_view label);

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
[[nodiscard]] std::uint64_t unix_now_secs();

// A fresh work folder in the system temporary folder, named ".tmp" and six
// random letters or digits, and removed with everything in it when the
// object goes.
class WorkFolder {
 public:
  [[nodiscard]] static Result<WorkFolder> create();
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() { remove(); }

  [[nodiscard]] const fs::path& path() const { return path_; }
  // Removes the folder now; a failure is ignored.
  void remove();

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace kelvra::install
