// install_test_apply: carries out install steps for the permission tests,
// which run it as an unprivileged user. Each step is "copy SRC DST" or
// "remove PATH"; all of them go to one apply_file_ops call. Prints "ok" or
// the error text the launcher would show, and exits 0 or 1.
#include <cstdio>
#include <string>
#include <vector>

#include "install/file_ops.h"

int main(int argc, char** argv) {
  using kelvra::install::FileOp;
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<FileOp> steps;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "copy" && i + 2 < args.size()) {
      steps.push_back(FileOp::copy(args[i + 1], args[i + 2]));
      i += 3;
    } else if (args[i] == "remove" && i + 1 < args.size()) {
      steps.push_back(FileOp::remove(args[i + 1]));
      i += 2;
    } else {
      std::fprintf(stderr, "install_test_apply: bad step at %s\n", args[i].c_str());
      return 2;
    }
  }
  auto applied = kelvra::install::apply_file_ops(std::move(steps));
  std::printf("%s", applied ? "ok" : kelvra::error_to_string(applied.error()).c_str());
  return applied ? 0 : 1;
}
