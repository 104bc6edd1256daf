// The stand-ins' set-up on Windows: the search path and installers that are
// copies of the test program (test_installer_windows.cpp) with their plan
// appended.
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "testing/standins.h"

namespace kelvra::testing {

// No real PowerShell runs under Wine, so no script checker either.
fs::path script_checker() { return {}; }

void put_first_on_search_path(ScopedEnv& env, const fs::path& folder) {
  const std::string rest = platform::env("PATH").value_or("");
  env.set("PATH", platform::path_text(folder) + (rest.empty() ? "" : ";" + rest));
}

void write_test_installer(const fs::path& path, const TestInstaller& installer) {
  std::string plan = "\n#kelvra-test-installer\n" + std::to_string(installer.exit_code) + "\n" +
                     (installer.args_file.empty() ? "" : platform::path_text(installer.args_file)) +
                     "\n";
  for (const fs::path& file : installer.creates) plan += platform::path_text(file) + "\n";
  write_file(path, test_setup_program() + plan + "#kelvra-test-installer-end\n");
}

std::string test_setup_program() {
  auto program = read_file_if_any(bin_dir() / "kelvra-test-installer.exe");
  if (!program) throw std::runtime_error("kelvra-test-installer.exe is missing from build/bin");
  return *program;
}

}  // namespace kelvra::testing
