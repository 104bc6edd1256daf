// Error values for the whole back end.
//
// A failure is a message plus an ordered chain of causes, outermost first.
// `error_to_string` is the one way an error becomes the text the front end
// shows: the message, then ": " and each cause in turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace kelvra {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  // A new error whose message is `outer` and whose first cause is this one.
  [[nodiscard]] Error wrap(std::string outer) const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// An error with just a message.
[[nodiscard]] Error make_error(std::string message);

// `outer`, caused by `inner` (and by inner's own causes).
[[nodiscard]] Error make_error(std::string outer, const Error& inner);

// The failure of a system call: "{system message} (os error {code})".
[[nodiscard]] Error os_error(int code);

// The failure of a system call that set errno.
[[nodiscard]] Error last_os_error();

// The system's error code of a failure made by os_error (or the platform's
// own form of it, which ends its message the same way), or none.
[[nodiscard]] std::optional<int> os_error_code(const Error& error);

// Shorthand for `return fail("...")` in functions that return a Result.
[[nodiscard]] inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(make_error(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// The text handed to the front end.
[[nodiscard]] std::string error_to_string(const Error& error);

}  // namespace kelvra
