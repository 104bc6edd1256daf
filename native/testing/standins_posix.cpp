// The stand-ins' set-up on POSIX: the search path, the script checker and
// shell-script installers.
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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

// A script checker of this process: real PowerShell serving check.ps1 on a
// socket in a folder of its own, which it ends once this process is gone.
class ScriptChecker {
 public:
  ScriptChecker() {
    // The permission tests' user connects too.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    auto started = platform::spawn_detached(
        real_powershell(),
        {"-NoProfile", "-NonInteractive", "-File", KELVRA_SCRIPT_CHECKER, "-Serve",
         platform::path_text(socket_), "-Parent", std::to_string(::getpid())});
    if (!started) {
      throw std::runtime_error("the script checker did not start: " +
                               error_to_string(started.error()));
    }
    // The socket gets its name once it listens. A machine busy with builds
    // may take many seconds to start PowerShell.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!platform::exists(socket_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the script checker did not listen within 120 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::permissions(socket_, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write |
                                 fs::perms::others_read | fs::perms::others_write);
  }

  [[nodiscard]] const fs::path& socket() const { return socket_; }

 private:
  TempFolder folder_;
  fs::path socket_ = folder_ / "check.sock";
};

}  // namespace

fs::path script_checker() {
  if (real_powershell_missing()) return {};
  static const ScriptChecker checker;
  return checker.socket();
}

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
