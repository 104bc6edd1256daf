// The program the process tests start: it prints each argument it received
// as a bracketed line, in UTF-8, so the test sees exactly how the command
// line was split. A first argument "--exit=N" ends it with exit code N (any
// 32-bit value); "--flood=N" writes N bytes to each output, alternating, to
// prove that neither pipe blocks the other; "--touch=PATH" writes "started"
// into the file PATH.
// windows.h comes first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(length > 0 ? length - 1 : 0));
  return out;
}

}  // namespace

int main() {
  // Bytes as written: no line ends turned into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string first = count > 1 ? narrow(args[1]) : "";
  if (first.rfind("--exit=", 0) == 0) {
    std::fputs("leaving\n", stdout);
    std::fflush(stdout);
    ::ExitProcess(static_cast<UINT>(std::stoul(first.substr(7), nullptr, 0)));
  }
  if (first.rfind("--touch=", 0) == 0) {
    const std::wstring path = std::wstring(args[1]).substr(8);
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    ::WriteFile(file, "started", 7, &written, nullptr);
    ::CloseHandle(file);
    return 0;
  }
  if (first.rfind("--flood=", 0) == 0) {
    const std::size_t size = std::stoul(first.substr(8));
    const std::string chunk(4096, 'x');
    for (std::size_t done = 0; done < size; done += chunk.size()) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    return 0;
  }
  for (int i = 1; i < count; ++i) std::printf("[%s]\n", narrow(args[i]).c_str());
  std::fputs("to stderr\n", stderr);
  return 0;
}
