// The environment and system error texts of the test kit on Windows.
#include <stdlib.h>

#include <fmt/format.h>

#include <system_error>

#include "testing/folder.h"

namespace kelvra::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // _putenv_s changes the C run-time's copy and the system's; an empty
  // value removes the variable there.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

std::string system_error_text(std::string_view, unsigned long windows_code) {
  std::string text = std::system_category().message(static_cast<int>(windows_code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return fmt::format("{} (os error {})", text, windows_code);
}

}  // namespace kelvra::testing
