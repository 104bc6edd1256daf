// The test program that stands in, on Windows, for the installers and the
// launcher's setup program that the tests publish (the stand-ins and the
// self-update run a program as it is, whatever its name or folder). What a
// copy does is appended to it, between a line "#kelvra-test-installer" and a
// last line "#kelvra-test-installer-end", so it travels with every download
// of it (write_test_installer); the program's own copies of those texts are
// never at its end:
//   the exit code (any 32-bit value, such as 3010 or a crash's -1073741819),
//   the file that gets each argument on a line of its own (or an empty line),
//   then each file it writes, folders above it made first.
// A copy with nothing appended is a setup program: it writes its own path
// and a line break into the file that KELVRA_TEST_SETUP_MARKER names.
// It uses the system alone, so that it stays smaller than one progress step
// of a download.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string narrow(std::wstring_view text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

bool read_whole(const std::wstring& path, std::string& bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[65536];
  DWORD got = 0;
  while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  ::CloseHandle(file);
  return true;
}

// Writes the bytes, making the folders above the file first.
bool write_whole(const std::wstring& path, std::string_view bytes) {
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    std::wstring folder = path.substr(0, slash);
    for (wchar_t& c : folder) {
      if (c == L'/') c = L'\\';
    }
    ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  }
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
      written == bytes.size();
  ::CloseHandle(file);
  return ok;
}

}  // namespace

int main() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::string bytes;
  if (!read_whole(self, bytes)) return 96;
  constexpr std::string_view k_mark = "\n#kelvra-test-installer\n";
  constexpr std::string_view k_end = "\n#kelvra-test-installer-end\n";
  const std::size_t mark = bytes.ends_with(k_end) ? bytes.rfind(k_mark) : std::string::npos;
  if (mark == std::string::npos) {
    wchar_t marker[32768];
    const DWORD length = ::GetEnvironmentVariableW(L"KELVRA_TEST_SETUP_MARKER", marker, 32768);
    if (length == 0 || length >= 32768) return 97;
    return write_whole(marker, narrow(self) + "\n") ? 0 : 99;
  }

  // The plan's lines, the last one's line break kept by the end mark.
  std::vector<std::string> lines;
  const std::size_t end = bytes.size() - k_end.size() + 1;
  for (std::size_t at = mark + k_mark.size(); at < end;) {
    const std::size_t next = bytes.find('\n', at);
    lines.push_back(bytes.substr(at, next - at));
    at = next + 1;
  }
  if (lines.size() < 2) return 98;

  if (!lines[1].empty()) {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string text;
    for (int i = 1; i < count; ++i) text += narrow(args[i]) + "\n";
    ::LocalFree(args);
    if (!write_whole(widen(lines[1]), text)) return 99;
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!write_whole(widen(lines[i]), "installed")) return 99;
  }
  ::ExitProcess(static_cast<UINT>(std::strtoll(lines[0].c_str(), nullptr, 10)));
}
