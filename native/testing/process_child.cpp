// The program the process tests start, the same on every system. Its
// options, taken in order from the first argument on:
//   --wait-for=PATH  waits until PATH exists (a test's go-ahead)
//   --touch=PATH     writes "started" into the file PATH
//   --flood=N        writes N bytes to each output, alternating, which proves
//                    that neither pipe blocks the other
//   --exit=N         writes "leaving" and ends with exit code N (any 32-bit
//                    value; POSIX keeps its low eight bits)
// From the first argument that is no option on, it writes each argument as
// "[argument]" to its output, with no line ends (which Windows would turn
// into CR LF), so the test sees exactly how the command line was split, then
// "to stderr" to its error output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using kelvra::platform::path_from_text;

// Whether `arg` is the option `name`, with its value.
bool is_option(const std::string& arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name)) return false;
  value = arg.substr(name.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kelvra::platform::program_arguments(argc, argv);
  std::size_t next = 0;
  for (std::string value; next < args.size(); ++next) {
    const std::string& arg = args[next];
    if (is_option(arg, "--wait-for=", value)) {
      while (!std::filesystem::exists(path_from_text(value))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (is_option(arg, "--touch=", value)) {
      std::ofstream(path_from_text(value), std::ios::binary) << "started";
    } else if (is_option(arg, "--flood=", value)) {
      const std::size_t size = std::stoul(value);
      const std::string chunk(4096, 'x');
      for (std::size_t done = 0; done < size; done += chunk.size()) {
        std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        std::fwrite(chunk.data(), 1, chunk.size(), stderr);
      }
    } else if (is_option(arg, "--exit=", value)) {
      std::fputs("leaving", stdout);
      std::fflush(stdout);
      std::exit(static_cast<int>(std::stoul(value, nullptr, 0)));
    } else {
      break;
    }
  }
  // Options alone leave the outputs to them; anything else is echoed.
  if (next == 0 || next < args.size()) {
    for (; next < args.size(); ++next) std::printf("[%s]", args[next].c_str());
    std::fputs("to stderr", stderr);
  }
  return 0;
}
