// The environment and system error texts of the test kit on Windows.
#include <fmt/format.h>
#include <stdlib.h>
#include <windows.h>

#include <system_error>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "testing/folder.h"

namespace kelvra::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // _wputenv_s changes the C run-time's copy and the system's, but an empty
  // value removes the variable; the system's copy, which the launcher reads,
  // is then set exactly, in UTF-16, an empty value kept.
  const std::wstring wide_name = platform::windows::widen(name);
  const std::wstring wide_value = value ? platform::windows::widen(*value) : std::wstring();
  ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
  ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
}

bool on_windows() { return true; }

fs::path bin_dir() {
  if (auto dir = platform::env("KELVRA_BIN_DIR"); dir && !dir->empty()) {
    return platform::path_from_text(*dir);
  }
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self)).parent_path();
}

std::string program_file_name(std::string_view program) { return std::string(program) + ".exe"; }

void use_temp_folder(ScopedEnv& env, const fs::path& folder) {
  // GetTempPathW reads TMP first, then TEMP.
  env.set("TMP", platform::path_text(folder));
  env.set("TEMP", platform::path_text(folder));
}

std::string system_error_text(std::string_view, unsigned long windows_code) {
  std::string text = std::system_category().message(static_cast<int>(windows_code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return fmt::format("{} (os error {})", text, windows_code);
}

}  // namespace kelvra::testing
