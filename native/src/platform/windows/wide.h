// UTF-8 inside, UTF-16 at the Win32 boundary: the conversions and the text of
// a Win32 error code, shared by the files of this folder only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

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

}  // namespace kelvra::platform::windows
