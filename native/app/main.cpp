// The launcher's process entry: the shell with the command handler.
#include <cstdio>
#include <cstdlib>

#include "shell/run.h"

int main(int argc, char** argv) {
  const int code = kelvra::shell::run(argc, argv, [](kelvra::shell::Shell&) {
    // No command is known yet: every call is left to the shell, which answers
    // "Command {} not found".
    return kelvra::shell::CommandHandler([](kelvra::shell::CommandCall) { return false; });
  });
  // Commands still running are cut off where they stand: nothing is awaited
  // or saved at exit.
  std::fflush(nullptr);
  std::_Exit(code);
}
