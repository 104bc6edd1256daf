// How the test client starts and stops the kelvra-test-server process: by
// fork and exec on POSIX, and under Wine by handing the Linux program to the
// host system (test_server_process_posix.cpp, test_server_process_windows.cpp;
// CMake picks the file).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvra::testing::process {

// A running server: `child` and `link` are the system's handles of it.
struct Started {
  std::intptr_t child = -1;
  std::intptr_t link = -1;
  std::string first_line;
};

// Starts the server on the scenario folder (and the port, when given) and
// waits at most `limit` for its first line on standard output.
[[nodiscard]] Result<Started> start_server(const std::filesystem::path& scenario,
                                           std::optional<int> port,
                                           std::chrono::milliseconds limit);

// Ends the server and waits until it is gone, so its port is closed.
void stop_server(std::intptr_t child, std::intptr_t link);

// The file name of a program of this system: the name itself on POSIX, the
// name and ".exe" on Windows.
[[nodiscard]] std::string program_file_name(std::string_view program);

// The folder of the running test binary.
[[nodiscard]] std::filesystem::path own_folder();

}  // namespace kelvra::testing::process
