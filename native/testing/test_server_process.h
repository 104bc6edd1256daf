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

}  // namespace kelvra::testing::process
