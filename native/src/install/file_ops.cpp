#include "install/file_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/text.h"
#include "install/powershell.h"
#include "platform/platform.h"

namespace kelvra::install {

namespace {

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);  // follows a link to its target
}

// The parent folder that a copy creates first; none for a root or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

bool copy_as_user(const FileOp::Copy& copy) {
  std::error_code error;
  if (auto parent = parent_of(copy.dst)) {
    fs::create_directories(*parent, error);
    if (error) return false;
  }
  if (!is_folder(copy.src)) return platform::copy_over(copy.src, copy.dst).has_value();

  fs::create_directories(copy.dst, error);
  if (error) return false;
  auto entries = platform::walk_folder(copy.src);
  if (!entries) return false;
  for (const platform::FolderEntry& entry : *entries) {
    const fs::path target = copy.dst / entry.path;
    if (entry.kind == platform::EntryKind::folder) {
      fs::create_directories(target, error);
      if (error) return false;
    } else if (!platform::copy_over(copy.src / entry.path, target)) {
      return false;
    }
  }
  return true;
}

bool remove_as_user(const FileOp::Remove& remove) {
  // A link to a folder goes as the link: what it points at is not ours. A
  // missing path leaves nothing to remove.
  return platform::remove_tree(remove.path).has_value();
}

// Whether one path is the other or lies inside it, compared part by part.
bool overlap(const fs::path& a, const fs::path& b) {
  const fs::path left = a.lexically_normal();
  const fs::path right = b.lexically_normal();
  auto l = left.begin();
  auto r = right.begin();
  for (; l != left.end() && r != right.end(); ++l, ++r) {
    if (l->empty() || r->empty()) break;  // a trailing separator ends the parts
    if (*l != *r) return false;
  }
  return true;
}

// Whether `target` holds a file of the size of `source`, links followed.
bool same_size(const fs::path& source, const fs::path& target) {
  std::error_code error;
  const auto wanted = fs::file_size(source, error);
  if (error) return fs::exists(target, error);  // nothing to compare it with
  const auto found = fs::file_size(target, error);
  return !error && found == wanted;
}

// The first target of an elevated copy that is missing or whose size is not
// its source's: the copy itself, or a file of a copied folder. A file left
// there by an earlier version must not pass for a copy the script skipped.
std::optional<fs::path> first_short_copy(const FileOp::Copy& copy) {
  std::error_code error;
  if (!fs::exists(copy.dst, error)) return copy.dst;
  if (!is_folder(copy.src)) {
    if (!same_size(copy.src, copy.dst)) return copy.dst;
    return std::nullopt;
  }
  auto entries = platform::walk_folder(copy.src);
  if (!entries) return std::nullopt;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.kind == platform::EntryKind::folder) continue;
    const fs::path target = copy.dst / entry.path;
    if (!same_size(copy.src / entry.path, target)) return target;
  }
  return std::nullopt;
}

// A fresh folder of its own for the script, removed with it afterwards.
class ScriptFolder {
 public:
  static Result<ScriptFolder> create() {
    auto folder = platform::make_temp_folder("kelvra-elevate-");
    if (!folder) return fail(folder.error());
    return ScriptFolder(*folder);
  }
  ScriptFolder(ScriptFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ScriptFolder(const ScriptFolder&) = delete;
  ScriptFolder& operator=(const ScriptFolder&) = delete;
  ScriptFolder& operator=(ScriptFolder&&) = delete;
  ~ScriptFolder() {
    if (!path_.empty()) (void)platform::remove_tree(path_);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit ScriptFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Result<void> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(last_os_error());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return fail(last_os_error());
  return {};
}

// Writes the script into a fresh folder of its own and runs it elevated; the
// folder and the script are gone again when this returns, whatever happened.
Result<int> run_install_script(std::string_view script) {
  auto folder = ScriptFolder::create();
  if (!folder) return fail(folder.error());
  const fs::path script_path = folder->path() / platform::path_from_text(k_install_script_name);
  if (auto written = write_file(script_path, script); !written) return fail(written.error());
  auto powershell = platform::system_program(k_system_powershell);
  if (!powershell) return fail(powershell.error());
  return run_elevated(
      platform::path_text(*powershell),
      fmt::format("-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"{}\"",
                  platform::path_text(script_path)));
}

}  // namespace

std::string install_script_text(const std::vector<FileOp>& steps) {
  std::string script = "$ErrorActionPreference = 'Stop'\r\n";
  const auto place_of = [](const FileOp& op) -> const fs::path& {
    if (const auto* copy = std::get_if<FileOp::Copy>(&op.step)) return copy->place;
    return std::get<FileOp::Remove>(op.step).place;
  };
  if (std::any_of(steps.begin(), steps.end(),
                  [&](const FileOp& op) { return !place_of(op).empty(); })) {
    script += fmt::format("{}\r\n", k_link_check_function);
  }
  for (const FileOp& op : steps) {
    const auto* copy = std::get_if<FileOp::Copy>(&op.step);
    const fs::path& target = copy ? copy->dst : std::get<FileOp::Remove>(op.step).path;
    if (!place_of(op).empty()) {
      script += fmt::format("Assert-NoLink -Place {} -Path {}\r\n",
                            ps_quote(platform::path_text(place_of(op))),
                            ps_quote(platform::path_text(target)));
    }
    if (copy != nullptr) {
      if (auto parent = parent_of(copy->dst)) {
        script += fmt::format("New-Item -ItemType Directory -Force -Path {} | Out-Null\r\n",
                              ps_quote(platform::path_text(*parent)));
      }
      script += fmt::format("Copy-Item -LiteralPath {} -Destination {} -Force{}\r\n",
                            ps_quote(platform::path_text(copy->src)),
                            ps_quote(platform::path_text(copy->dst)),
                            is_folder(copy->src) ? " -Recurse" : "");
    } else {
      const std::string path = ps_quote(platform::path_text(target));
      script += fmt::format(
          "if (Test-Path -LiteralPath {}) {{ Remove-Item -LiteralPath {} -Recurse -Force }}\r\n",
          path, path);
    }
  }
  return script;
}

Result<void> apply_file_ops(std::vector<FileOp> steps) {
  // Every step is tried as the user before anything is elevated, so a queued
  // step runs after the later steps that needed no rights. A copy into what a
  // queued removal will take away waits behind it untried: done now, the
  // script's removal would take the new copy with it.
  std::vector<FileOp> queued;
  std::vector<fs::path> queued_removals;
  for (FileOp& op : steps) {
    if (const auto* copy = std::get_if<FileOp::Copy>(&op.step)) {
      const bool behind_removal =
          std::any_of(queued_removals.begin(), queued_removals.end(),
                      [&](const fs::path& removed) { return overlap(removed, copy->dst); });
      if (!behind_removal && copy_as_user(*copy)) continue;
    } else {
      const auto& remove = std::get<FileOp::Remove>(op.step);
      if (remove_as_user(remove)) continue;
      queued_removals.push_back(remove.path);
    }
    queued.push_back(std::move(op));
  }
  if (queued.empty()) return {};

  auto code = run_install_script(install_script_text(queued));
  if (!code) return fail(code.error());
  if (*code != 0) return fail(fmt::format("Admin install step failed (exit code {})", *code));

  for (const FileOp& op : queued) {
    const auto* copy = std::get_if<FileOp::Copy>(&op.step);
    if (copy == nullptr) continue;
    if (auto missing = first_short_copy(*copy)) {
      return fail(fmt::format("Couldn't write {}", platform::path_text(*missing)));
    }
  }
  return {};
}

}  // namespace kelvra::install
