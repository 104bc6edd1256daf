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
    fs::path place;  // the place folder that holds `dst`, or empty when unknown
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  // A file or a folder with everything in it; a missing path is no error.
  struct Remove {
    fs::path path;
    fs::path place;  // the place folder that holds `path`, or empty when unknown
    friend bool operator==(const Remove&, const Remove&) = default;
  };

  std::variant<Copy, Remove> step;

  // With a `place`, the elevated script refuses the step when a link or
  // junction stands anywhere below that folder on the way to the target, or
  // inside the target: as administrator it would write where the link leads.
  [[nodiscard]] static FileOp copy(fs::path src, fs::path dst, fs::path place = {}) {
    return FileOp{Copy{std::move(src), std::move(dst), std::move(place)}};
  }
  [[nodiscard]] static FileOp remove(fs::path path, fs::path place = {}) {
    return FileOp{Remove{std::move(path), std::move(place)}};
  }
  friend bool operator==(const FileOp&, const FileOp&) = default;
};

// The name of the elevated install script inside its temporary folder.
inline constexpr std::string_view k_install_script_name = "ostrel-install.ps1";

// The elevated install script for these steps: CRLF lines, every path a
// PowerShell literal, " -Recurse" for a copy whose source is a folder now,
// and before each step that knows its place folder the check for links
// below it (its one-line function first, once).
[[nodiscard]] std::string install_script_text(const std::vector<FileOp>& steps);

// The one-line PowerShell function the script checks for links with.
inline constexpr std::string_view k_link_check_function =
    "function Assert-NoLink([string]$Place, [string]$Path) { $p = $Path; "
    "while ($p.Length -gt $Place.Length) { if ((Test-Path -LiteralPath $p) -and "
    "((Get-Item -LiteralPath $p -Force).Attributes -band [IO.FileAttributes]::ReparsePoint)) "
    "{ throw \"Refusing to write through the link $p\" }; $p = "
    "[IO.Path]::GetDirectoryName($p) }; if ((Test-Path -LiteralPath $Path -PathType Container) "
    "-and (Get-ChildItem "
    "-LiteralPath $Path -Recurse -Force -Attributes ReparsePoint | Select-Object -First 1)) "
    "{ throw \"Refusing to write through a link inside $Path\" } }";

// Carries out every step, as the user where possible and the rest in one
// elevated script; then confirms that each elevated copy arrived whole: every
// file it copied has its source's size. A copy whose target a queued removal
// overlaps is queued untried behind it, so the script removes before it
// copies. Blocks until all of it, the permission prompt included, is over.
// Fails with the elevation's error, "Admin install step failed (exit code
// {})" or "Couldn't write {}".
[[nodiscard]] Result<void> apply_file_ops(std::vector<FileOp> steps);

}  // namespace kelvra::install
