// The server as a child process of the test: fork and exec, its first line
// read through a pipe, SIGTERM to end it.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/test_server_client.h"
#include "testing/test_server_process.h"

namespace kelvra::testing::process {
namespace {

// Reads the server's first line, waiting at most `limit`.
Result<std::string> read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("kelvra-test-server did not say where it listens in time");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(last_os_error());
    if (ready == 0) continue;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0)
      return fail(fmt::format("kelvra-test-server ended before listening (got \"{}\")", line));
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

Result<Started> start_server(const std::filesystem::path& scenario, std::optional<int> port,
                             std::chrono::milliseconds limit) {
  const std::filesystem::path program = bin_path("kelvra-test-server");
  std::vector<std::string> args = {platform::path_text(program), "--scenario",
                                   platform::path_text(scenario)};
  if (port) {
    args.emplace_back("--port");
    args.push_back(std::to_string(*port));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(last_os_error());
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(os_error(code));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The server dies
    // with the thread that started it, so a crashed test leaves none behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  auto line = read_first_line(pipe_fds[0], limit);
  ::close(pipe_fds[0]);
  if (!line) {
    stop_server(pid, -1);
    return fail(
        make_error(fmt::format("couldn't start {}", platform::path_text(program)), line.error()));
  }
  return Started{.child = pid, .link = -1, .first_line = std::move(*line)};
}

void stop_server(std::intptr_t child, std::intptr_t) {
  const auto pid = static_cast<pid_t>(child);
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kelvra::testing::process
