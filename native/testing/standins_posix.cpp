// The stand-ins' set-up on POSIX: the search path and shell-script installers.
#include "platform/platform.h"
#include "testing/standins.h"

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

void put_first_on_search_path(ScopedEnv& env, const fs::path& folder) {
  env.set("PATH",
          platform::path_text(folder) + ":" + platform::env("PATH").value_or("/usr/bin:/bin"));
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

std::string test_setup_program() {
  return "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$KELVRA_TEST_SETUP_MARKER\"\n";
}

}  // namespace kelvra::testing
