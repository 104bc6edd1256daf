// Reading the arguments of a command call.
//
// The shell hands each call its arguments as one parsed JSON value (normally
// an object) or, for calls that carry raw bytes, as a bytes payload. An
// argument is looked up by key (a key given twice counts once, with its later
// value) and read as its type with the record rules (json/record.h); every
// failure becomes "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace kelvra::json {

class CallArgs {
 public:
  // An empty argument object.
  CallArgs() : value_(Object{}) {}
  explicit CallArgs(Value value) : value_(std::move(value)) {}
  [[nodiscard]] static CallArgs bytes_payload();

  [[nodiscard]] bool is_bytes() const { return bytes_; }
  [[nodiscard]] const Value& value() const { return value_; }
  // The argument with this key, or null when the object lacks it (or the
  // arguments are no object at all).
  [[nodiscard]] const Value* find(std::string_view key) const { return value_.find(key); }

 private:
  Value value_;
  bool bytes_ = false;
};

// "invalid args `{key}` for command `{command}`: {reason}".
[[nodiscard]] Error arg_error(std::string_view command, std::string_view key,
                              std::string_view reason);

namespace detail {
// The argument's value, or the argument error for a bytes payload or (when
// `required`) a missing key. A missing optional argument gives null.
[[nodiscard]] Result<const Value*> find_arg(std::string_view command, const CallArgs& args,
                                            std::string_view key, bool required);
}  // namespace detail

// A required argument: absent fails with
// "command {command} missing required key {key}" inside the argument error.
template <class T>
[[nodiscard]] Result<T> read_arg(std::string_view command, const CallArgs& args,
                                 std::string_view key) {
  auto found = detail::find_arg(command, args, key, true);
  if (!found) return fail(found.error());
  auto value = from_value<T>(**found);
  if (!value) return fail(arg_error(command, key, error_to_string(value.error())));
  return value;
}

// An optional argument: absent or null is none.
template <class T>
[[nodiscard]] Result<std::optional<T>> read_optional_arg(std::string_view command,
                                                         const CallArgs& args,
                                                         std::string_view key) {
  auto found = detail::find_arg(command, args, key, false);
  if (!found) return fail(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
  auto value = from_value<T>(**found);
  if (!value) return fail(arg_error(command, key, error_to_string(value.error())));
  return std::optional<T>(std::move(*value));
}

}  // namespace kelvra::json
