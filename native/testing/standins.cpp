#include "testing/standins.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/platform.h"

namespace kelvra::testing {

namespace {

// The text as a single-quoted shell word.
std::string sh_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

void use_place_folders(ScopedEnv& env, const fs::path& root) {
  env.set("PROGRAMDATA", platform::path_text(root / "ProgramData"));
  env.set("APPDATA", platform::path_text(root / "AppData"));
  env.set("CommonProgramFiles", platform::path_text(root / "Common Files"));
  env.set("ProgramFiles", platform::path_text(root / "Program Files"));
  env.set("XDG_CONFIG_HOME", platform::path_text(root / "roaming"));
}

fs::path bin_dir() {
  // ctest says where; run by hand, the test binary sits in that folder itself.
  if (auto dir = platform::env("KELVRA_BIN_DIR")) return platform::path_from_text(*dir);
  return fs::read_symlink("/proc/self/exe").parent_path();
}

std::optional<std::string> real_powershell_missing() {
  if (const char* pwsh = std::getenv("KELVRA_PWSH"); pwsh != nullptr && *pwsh != '\0') {
    return std::nullopt;
  }
  const char* why = std::getenv("KELVRA_PWSH_MISSING");
  return std::string("Skipped, no real PowerShell: ") +
         (why != nullptr ? why : "KELVRA_PWSH is not set (run the tests through CTest)");
}

bool must_have_real_powershell() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

fs::path real_powershell() {
  const char* pwsh = std::getenv("KELVRA_PWSH");
  return pwsh != nullptr ? platform::path_from_text(pwsh) : fs::path();
}

void use_standins(ScopedEnv& env, const fs::path& log, Elevation elevation) {
  const char* path = std::getenv("PATH");
  env.set("PATH", platform::path_text(bin_dir()) + ":" + (path ? path : "/usr/bin:/bin"));
  env.set("KELVRA_TEST_ELEVATION_LOG", platform::path_text(log));
  if (real_powershell_missing()) {
    env.unset("KELVRA_TEST_PWSH");
  } else {
    env.set("KELVRA_TEST_PWSH", platform::path_text(real_powershell()));
  }
  if (elevation == Elevation::in_place) {
    env.set("KELVRA_TEST_ELEVATE_IN_PLACE", "1");
  } else {
    env.unset("KELVRA_TEST_ELEVATE_IN_PLACE");
  }
  env.unset("KELVRA_TEST_DECLINE_ELEVATION");
  env.unset("KELVRA_TEST_SKIP_COPY");
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void write_test_installer(const fs::path& path, const TestInstaller& installer) {
  std::string script = "#!/bin/sh\n";
  if (!installer.args_file.empty()) {
    const std::string file = sh_quote(platform::path_text(installer.args_file));
    script += ": > " + file + "\nfor a do printf '%s\\n' \"$a\" >> " + file + "; done\n";
  }
  for (const fs::path& file : installer.creates) {
    script += "mkdir -p " + sh_quote(platform::path_text(file.parent_path())) +
              " && printf installed > " + sh_quote(platform::path_text(file)) + " || exit 99\n";
  }
  script += "exit " + std::to_string(installer.exit_code) + "\n";
  write_file(path, script);
}

}  // namespace kelvra::testing
