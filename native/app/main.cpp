// The launcher's process entry: the shell with the command handler.
//
// KELVRA_TEST_OPENER_LOG=FILE (end-to-end tests only): nothing is opened or
// shown in the file manager; each such call appends one line to FILE,
// "open: ADDRESS" or "reveal: PATH".
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>

#include "commands/dispatch.h"
#include "platform/platform.h"
#include "shell/run.h"

namespace {

void record_opener_calls_if_asked() {
  auto log = kelvra::platform::env("KELVRA_TEST_OPENER_LOG");
  if (!log || log->empty()) return;
  kelvra::platform::set_opener_recorder([path = *log, mutex = std::make_shared<std::mutex>()](
                                            std::string_view kind, std::string_view target) {
    std::lock_guard lock(*mutex);
    std::ofstream(path, std::ios::app) << kind << ": " << target << "\n";
  });
}

}  // namespace

int main(int argc, char** argv) {
  int code = kelvra::shell::k_exit_start_failure;
  try {
    record_opener_calls_if_asked();
    code = kelvra::shell::run(argc, argv, &kelvra::commands::handle_invoke);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error while running Kelvra: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "error while running Kelvra\n");
  }
  // Commands still running are cut off where they stand: nothing is awaited
  // or saved at exit.
  std::fflush(nullptr);
  std::_Exit(code);
}
