#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

namespace kelvra {

Error Error::wrap(std::string outer) const { return make_error(std::move(outer), *this); }

Error make_error(std::string message) { return Error{std::move(message), {}}; }

Error make_error(std::string outer, const Error& inner) {
  Error error{std::move(outer), {}};
  error.causes.reserve(inner.causes.size() + 1);
  error.causes.push_back(inner.message);
  error.causes.insert(error.causes.end(), inner.causes.begin(), inner.causes.end());
  return error;
}

Error os_error(int code) {
  // The C library's own text for the code, taken in a thread-safe way that
  // every C library the program is built with offers.
  return make_error(fmt::format("{} (os error {})", std::generic_category().message(code), code));
}

Error last_os_error() { return os_error(errno); }

std::optional<int> os_error_code(const Error& error) {
  constexpr std::string_view k_mark = " (os error ";
  const std::string_view message = error.message;
  const std::size_t at = message.rfind(k_mark);
  if (at == std::string_view::npos || !message.ends_with(')')) return std::nullopt;
  const std::string_view digits =
      message.substr(at + k_mark.size(), message.size() - at - k_mark.size() - 1);
  int code = 0;
  const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (problem != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return code;
}

std::string error_to_string(const Error& error) {
  std::string text = error.message;
  for (const std::string& cause : error.causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace kelvra
