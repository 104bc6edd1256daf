#include "testing/folder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace kelvra::testing {

TempFolder::TempFolder() {
  auto made = platform::make_temp_folder("kelvra-test-");
  if (!made) throw std::runtime_error("no temporary folder: " + error_to_string(made.error()));
  path_ = *made;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // A test may leave folders it made read-only; give them back first.
  for (fs::recursive_directory_iterator it(path_, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  ignored.clear();
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) set_env(name, value);
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.contains(name)) return;
  saved_[name] = platform::env(name);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  set_env(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  set_env(name, std::nullopt);
}

void clear_proxy_env() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    set_env(name, std::nullopt);
  }
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + platform::path_text(path));
}

std::optional<std::string> links_unavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    const TempFolder probe;
    std::error_code error;
    fs::create_symlink("target", probe / "link", error);
    if (!error) return std::nullopt;
    return "Skipped, this system makes no symbolic links here: " + error.message();
  }();
  return why;
}

std::string read_file(const fs::path& path) { return read_file_if_any(path).value_or(""); }

std::optional<std::string> read_file_if_any(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelvra::testing
