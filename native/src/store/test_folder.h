// A fresh folder under the system temporary folder for one test, removed
// with everything in it when the test ends; small file helpers; and the text
// a failed system call is expected to give on this system.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.h"

namespace kelvra::store::testing {

namespace fs = std::filesystem;

class TestFolder {
 public:
  TestFolder() {
    auto made = platform::make_temp_folder("kelvra-store-");
    if (!made) {
      ADD_FAILURE() << "no temporary folder: " << error_to_string(made.error());
      return;
    }
    path_ = *made;
  }
  ~TestFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The text of a failed system call as the launcher shows it. POSIX's is the
// C library's own, the same wherever the tests run, and is given whole.
// Windows words its messages by its version and language (Wine words them
// again differently), so there the failure must carry the Win32 code given
// and the system's own message for it.
inline std::string system_error_text([[maybe_unused]] std::string_view posix_text,
                                     [[maybe_unused]] unsigned long windows_code) {
#ifdef _WIN32
  std::string text = std::system_category().message(static_cast<int>(windows_code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return fmt::format("{} (os error {})", text, windows_code);
#else
  return std::string(posix_text);
#endif
}

}  // namespace kelvra::store::testing
