#include "testing/standins.h"

#include <cstdlib>
#include <fstream>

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
  env.set("PROGRAMDATA", (root / "ProgramData").string());
  env.set("APPDATA", (root / "AppData").string());
  env.set("CommonProgramFiles", (root / "Common Files").string());
  env.set("ProgramFiles", (root / "Program Files").string());
  env.set("XDG_CONFIG_HOME", (root / "roaming").string());
}

fs::path bin_dir() {
  // ctest says where; run by hand, the test binary sits in that folder itself.
  if (const char* dir = std::getenv("KELVRA_BIN_DIR")) return fs::path(dir);
  return fs::read_symlink("/proc/self/exe").parent_path();
}

void use_standins(ScopedEnv& env, const fs::path& log, Elevation elevation) {
  const char* path = std::getenv("PATH");
  env.set("PATH", bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.set("KELVRA_TEST_ELEVATION_LOG", log.string());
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
    const std::string file = sh_quote(installer.args_file.string());
    script += ": > " + file + "\nfor a do printf '%s\\n' \"$a\" >> " + file + "; done\n";
  }
  for (const fs::path& file : installer.creates) {
    script += "mkdir -p " + sh_quote(file.parent_path().string()) + " && printf installed > " +
              sh_quote(file.string()) + " || exit 99\n";
  }
  script += "exit " + std::to_string(installer.exit_code) + "\n";
  write_file(path, script);
}

}  // namespace kelvra::testing
