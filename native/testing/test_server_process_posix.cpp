// The server as a child process of the test (testing/child_posix.h): it says
// where it listens on its first line.
#include "platform/platform.h"
#include "testing/child_posix.h"
#include "testing/test_server_client.h"
#include "testing/test_server_process.h"

namespace kelvra::testing::process {

Result<Started> start_server(const std::filesystem::path& scenario, std::optional<int> port,
                             std::chrono::milliseconds limit) {
  std::vector<std::string> args = {platform::path_text(bin_path("kelvra-test-server")),
                                   "--scenario", platform::path_text(scenario)};
  if (port) {
    args.emplace_back("--port");
    args.push_back(std::to_string(*port));
  }
  auto child = start_child(std::move(args), limit);
  if (!child) return fail(child.error());
  return Started{.child = child->pid, .link = -1, .first_line = std::move(child->first_line)};
}

void stop_server(std::intptr_t child, std::intptr_t) { stop_child(static_cast<pid_t>(child)); }

}  // namespace kelvra::testing::process
