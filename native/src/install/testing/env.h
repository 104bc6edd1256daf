// Test support: scoped temporary folders, environment changes and small file
// helpers for the install engine's tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::install::testing {

namespace fs = std::filesystem;

// A fresh folder in the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(const fs::path& sub) const { return path_ / sub; }

 private:
  fs::path path_;
};

// Environment changes undone, in reverse, when the object goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points the install places' variables below `root`: PROGRAMDATA at
// "ProgramData", APPDATA at "AppData", CommonProgramFiles at "Common Files",
// ProgramFiles at "Program Files" and the roaming known folder (where
// Blender's folders are) at "roaming".
void use_place_folders(ScopedEnv& env, const fs::path& root);

// Writes the bytes, creating missing parent folders.
void write_file(const fs::path& path, std::string_view bytes);
// The whole file, or an empty text when it cannot be read.
[[nodiscard]] std::string read_file(const fs::path& path);

}  // namespace kelvra::install::testing
