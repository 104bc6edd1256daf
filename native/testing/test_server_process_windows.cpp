// The server under Wine: the Windows test starts the build machine's Linux
// kelvra-test-server, which Wine's CreateProcessW hands to the host system
// as it is an ELF program, not a Windows one. Such a child has no Windows
// process handle, so it runs under /bin/sh, which first says the server's
// host process id; stop_server() ends it with the host's /bin/kill and waits
// until its port is closed. Unlike on Linux, a test process that dies
// leaves its server running.
//
// The server's path is the build machine's (KELVRA_TEST_SERVER, else the one
// the build was configured with); paths go to it in their host form.
// Winsock comes before windows.h, which would bring the old socket header.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "testing/test_server_client.h"
#include "testing/test_server_process.h"

namespace kelvra::testing::process {
namespace {

namespace fs = std::filesystem;

Error win32_failure(std::string_view what) {
  return make_error(std::string(what), make_error(fmt::format("os error {}", ::GetLastError())));
}

// Wine's own conversions between its drive paths and the host's paths.
using to_unix_fn = char* (*)(const wchar_t*);
using to_dos_fn = wchar_t* (*)(const char*);

template <class F>
F wine_call(const char* name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

Result<std::string> unix_path(const fs::path& path) {
  const auto convert = wine_call<to_unix_fn>("wine_get_unix_file_name");
  if (convert == nullptr) return fail("the Linux test server runs only under Wine");
  char* text = convert(fs::absolute(path).c_str());
  if (text == nullptr) return fail(fmt::format("{} has no host path", platform::path_text(path)));
  std::string out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

Result<std::wstring> dos_path(const std::string& path) {
  const auto convert = wine_call<to_dos_fn>("wine_get_dos_file_name");
  if (convert == nullptr) return fail("the Linux test server runs only under Wine");
  wchar_t* text = convert(path.c_str());
  if (text == nullptr) return fail(fmt::format("{} has no Windows path", path));
  std::wstring out(text);
  ::HeapFree(::GetProcessHeap(), 0, text);
  return out;
}

// The system temporary folder as the process started: the server's output
// goes there, out of the folder that a test makes the temporary one and
// watches.
const fs::path k_start_temp = platform::temp_dir();

std::string server_program() {
  if (const char* given = std::getenv("KELVRA_TEST_SERVER"); given != nullptr && *given != '\0') {
    return given;
  }
  return KELVRA_HOST_TEST_SERVER;
}

}  // namespace

namespace {

// A running server. Wine hands a host program only handles that have a host
// file behind them (its pipes have none), so the server's standard output
// is a file of its own, read as it grows.
struct Link {
  fs::path folder;
  HANDLE output = INVALID_HANDLE_VALUE;
  std::string pid;  // the host's process id of the server
  int port = 0;

  ~Link() {
    if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

// Starts a host program by its host path, its standard output going to `out`.
Result<void> start_host_program(const std::vector<std::string>& args, HANDLE out) {
  auto program = dos_path(args.front());
  if (!program) return fail(program.error());
  std::wstring line = platform::windows::command_line(platform::path_from_text(args.front()),
                                                      {args.begin() + 1, args.end()});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return fail(win32_failure(fmt::format("couldn't start {}", args.front())));
  }
  // A host program has no Windows process: the handles, if any, are empty.
  if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
  if (info.hThread != nullptr) ::CloseHandle(info.hThread);
  return {};
}

// Reads the next line of the growing file, waiting until `deadline`.
Result<std::string> read_line(HANDLE file, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(file, &c, 1, &got, nullptr)) return fail(win32_failure("read"));
    if (got == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return fail("kelvra-test-server did not say where it listens in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (c == '\n') return line;
    line += c;
  }
}

// True once nothing accepts connections on the loopback port.
bool port_closed(int port) {
  const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const bool refused = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::closesocket(probe);
  return refused;
}

}  // namespace

Result<Started> start_server(const fs::path& scenario, std::optional<int> port,
                             std::chrono::milliseconds limit) {
  const std::string program = server_program();
  auto folder = unix_path(scenario);
  if (!folder) return fail(folder.error());

  auto link = std::make_unique<Link>();
  static std::atomic<unsigned> made = 0;
  std::error_code error;
  do {
    link->folder = k_start_temp / platform::path_from_text(fmt::format(
                                      "kelvra-test-server-{}-{}", ::GetCurrentProcessId(), made++));
  } while (!fs::create_directory(link->folder, error) && !error);
  if (error) {
    link->folder.clear();
    return fail(fmt::format("no folder for the server's output: {}", error.message()));
  }
  const fs::path output = link->folder / L"output";
  SECURITY_ATTRIBUTES inherited{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                .lpSecurityDescriptor = nullptr,
                                .bInheritHandle = TRUE};
  constexpr DWORD k_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE writer = ::CreateFileW(output.c_str(), GENERIC_WRITE, k_share, &inherited, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return fail(win32_failure("output file"));
  link->output = ::CreateFileW(output.c_str(), GENERIC_READ, k_share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);

  // The shell says the server's process id, then the server its port.
  std::vector<std::string> args = {
      "/bin/sh", "-c", "\"$@\" </dev/null & echo \"$!\"", "sh", program, "--scenario", *folder};
  if (port) {
    args.emplace_back("--port");
    args.push_back(std::to_string(*port));
  }
  auto started = start_host_program(args, writer);
  ::CloseHandle(writer);
  if (!started) return fail(started.error());
  if (link->output == INVALID_HANDLE_VALUE) return fail(win32_failure("output file"));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string first;
  while (link->pid.empty() || first.empty()) {
    auto line = read_line(link->output, deadline);
    if (!line) {
      stop_server(reinterpret_cast<std::intptr_t>(link.release()), 0);
      return fail(make_error(fmt::format("couldn't start {}", program), line.error()));
    }
    if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
      link->pid = *line;
    } else {
      first = *line;
    }
  }
  constexpr std::string_view k_prefix = "listening on 127.0.0.1:";
  if (first.rfind(k_prefix, 0) == 0) link->port = std::atoi(first.c_str() + k_prefix.size());
  return Started{.child = reinterpret_cast<std::intptr_t>(link.release()),
                 .link = 0,
                 .first_line = std::move(first)};
}

void stop_server(std::intptr_t child, std::intptr_t) {
  std::unique_ptr<Link> link(reinterpret_cast<Link*>(child));
  if (!link->pid.empty()) {
    (void)start_host_program({"/bin/kill", link->pid}, ::GetStdHandle(STD_OUTPUT_HANDLE));
  }
  // The server is gone when its port takes no more connections.
  if (link->port > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_closed(link->port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace kelvra::testing::process
