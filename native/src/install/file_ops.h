// File steps: every change the launcher makes to the install places.
//
// apply_file_ops tries each step as the user; the steps refused for want of
// rights go into one PowerShell script that runs with administrator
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

// The name of the elevated install script inside its temporary folder; the
// file begins with the UTF-8 byte-order mark.
inline constexpr std::string_view k_install_script_name = "ostrel-install.ps1";
inline constexpr std::string_view k_utf8_bom = "\xEF\xBB\xBF";

// Every file copy writes a temporary file beside its target and moves it over
// the target once whole, so a crash leaves the old file or the new one. Its
// name is this prefix and the target's name (a hash of a very long one);
// no name from outside the launcher may begin with it. What a killed copy
// left there goes with the next copy to that target.
inline constexpr std::string_view k_copy_temporary_prefix = "~kelvra-";
[[nodiscard]] fs::path copy_temporary_path(const fs::path& target);

// The elevated install script for these steps: CRLF lines, every path a
// PowerShell literal; a copy whose source is a folder now merged entry by
// entry (one line per folder and per file, in the user-side copy's order),
// each file through Copy-Whole; before each step that knows its place folder
// the check for links below it. The one-line functions come first, once.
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

// The one-line PowerShell function the script copies a file with: through
// the temporary file beside the target, flushed, then moved over the target
// (replaced where a file is there). A link at the temporary name goes as the
// link; .NET's file calls take every path literally. PowerShell hands $null
// to a .NET text parameter as an empty text: no backup is [NullString]::Value.
inline constexpr std::string_view k_copy_function =
    "function Copy-Whole([string]$Source, [string]$Target, [string]$Temporary) { "
    "[IO.File]::Delete($Temporary); [IO.File]::Copy($Source, $Temporary); "
    "$s = [IO.File]::Open($Temporary, 'Open', 'ReadWrite'); "
    "try { $s.Flush($true) } finally { $s.Close() }; "
    "if ([IO.File]::Exists($Target)) { [IO.File]::Replace($Temporary, $Target, "
    "[NullString]::Value) } "
    "else { [IO.File]::Move($Temporary, $Target) } }";

// Carries out every step, as the user where possible and the rest in one
// elevated script; then confirms that each elevated copy arrived whole: every
// file it copied has its source's size. A copy whose target a queued removal
// overlaps is queued untried behind it, so the script removes before it
// copies. Blocks until all of it, the permission prompt included, is over.
// Fails with a user-side step's own error ("Couldn't write {}: {}",
// "Couldn't remove {}: {}") when it failed for another reason than rights,
// the elevation's error, "Admin install step failed (exit code {})" or
// "Couldn't write {}".
[[nodiscard]] Result<void> apply_file_ops(std::vector<FileOp> steps);

}  // namespace kelvra::install
