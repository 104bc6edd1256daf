// msiexec.exe for tests: a stand-in for Windows Installer that accepts only
// the launcher's command line, "/i" "<package>" "/passive" "/norestart" and the
// component's own arguments, and installs a test package: a shell script run
// with /bin/sh, whose exit code becomes the installer's. Anything else is
// refused loudly: exit code 87 and a message on standard error.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || args[0] != "/i" || args[2] != "/passive" || args[3] != "/norestart" ||
      args[1].empty()) {
    std::string all;
    for (const std::string& arg : args) all += " " + arg;
    std::fprintf(stderr, "msiexec.exe stand-in: refusing the command line:%s\n", all.c_str());
    return 87;
  }
  std::vector<char*> sh{const_cast<char*>("/bin/sh"), const_cast<char*>(args[1].c_str())};
  for (std::size_t i = 4; i < args.size(); ++i) sh.push_back(const_cast<char*>(args[i].c_str()));
  sh.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execv(sh[0], sh.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
