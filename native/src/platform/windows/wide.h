// UTF-8 inside, UTF-16 at the Win32 boundary: the conversions, the text of a
// Win32 error code and the quoting of a command line, shared by the files of
// this folder and by the Windows forms of the test tools.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvra::platform::windows {

// UTF-16 of UTF-8 text; invalid bytes become U+FFFD.
[[nodiscard]] std::wstring widen(std::string_view text);

// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string narrow(std::wstring_view text);

// "{system message} (os error {code})" for a Win32 error code.
[[nodiscard]] Error win32_error(DWORD code);

// win32_error of GetLastError().
[[nodiscard]] Error last_win32_error();

// The command line that starts `program` with `args` (UTF-8), each quoted by
// the rules the C run-time splits a command line with.
[[nodiscard]] std::wstring command_line(const std::filesystem::path& program,
                                        const std::vector<std::string>& args);

}  // namespace kelvra::platform::windows
