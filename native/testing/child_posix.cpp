// Fork and exec, the first line read through a pipe, SIGTERM to end.
#include "testing/child_posix.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.h"

namespace kelvra::testing {
namespace {

// Reads the child's first line, waiting at most `limit`.
Result<std::string> read_first_line(int fd, std::string_view name,
                                    std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(fmt::format("{} wrote no first line in time", name));
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(last_os_error());
    if (ready == 0) continue;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error());
    if (n == 0) return fail(fmt::format("{} ended before its first line (got \"{}\")", name, line));
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

Result<Child> start_child(std::vector<std::string> args, std::chrono::milliseconds limit) {
  const std::string name = platform::path_text(platform::path_from_text(args.front()).filename());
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
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  auto line = read_first_line(pipe_fds[0], name, limit);
  ::close(pipe_fds[0]);
  if (!line) {
    stop_child(pid);
    return fail(make_error(fmt::format("couldn't start {}", args.front()), line.error()));
  }
  return Child{.pid = pid, .first_line = std::move(*line)};
}

void stop_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kelvra::testing
