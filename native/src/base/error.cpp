#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return make_error(fmt::format("{} (os error {})", text, code));
}

Error last_os_error() { return os_error(errno); }

std::string error_to_string(const Error& error) {
  std::string text = error.message;
  for (const std::string& cause : error.causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace kelvra
