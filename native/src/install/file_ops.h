// File steps: every change the launcher makes to the install places.
//
// apply_file_ops tries each step as the user; the steps that fail, whatever
// the reason, go into one PowerShell script that runs with administrator
// rights behind a single permission prompt. No folder is known in advance to
// need those rights, and a list whose steps all succeed never prompts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kelvra::install {

namespace fs = std::filesystem;

struct FileOp {
  // A file replaces what is at `dst`; a folder is merged into `dst` with
  // everything in it.
  struct Copy {
    fs::path src;
    fs::path dst;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  // A file or a folder with everything in it; a missing path is no error.
  struct Remove {
    fs::path path;
    friend bool operator==(const Remove&, const Remove&) = default;
  };

  std::variant<Copy, Remove> step;

  [[nodiscard]] static FileOp copy(fs::path src, fs::path dst) {
    return FileOp{Copy{std::move(src), std::move(dst)}};
  }
  [[nodiscard]] static FileOp remove(fs::path path) { return FileOp{Remove{std::move(path)}}; }
  friend bool operator==(const FileOp&, const FileOp&) = default;
};

// The name of the elevated install script inside its temporary folder.
inline constexpr std::string_view k_install_script_name = "ostrel-install.ps1";

// The elevated install script for these steps: CRLF lines, every path a
// PowerShell literal, " -Recurse" for a copy whose source is a folder now.
[[nodiscard]] std::string install_script_text(const std::vector<FileOp>& steps);

// Carries out every step, as the user where possible and the rest in one
// elevated script; then confirms that each elevated copy arrived. Blocks until
// all of it, the permission prompt included, is over. Fails with the
// elevation's error, "Admin install step failed (exit code {})" or
// "Couldn't write {}".
[[nodiscard]] Result<void> apply_file_ops(std::vector<FileOp> steps);

}  // namespace kelvra::install
