#include "json/args.h"

#include <fmt/format.h>

namespace kelvra::json {

CallArgs CallArgs::bytes_payload() {
  CallArgs args;
  args.value_ = Value();
  args.bytes_ = true;
  return args;
}

Error arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

namespace detail {

Result<const Value*> find_arg(std::string_view command, const CallArgs& args, std::string_view key,
                              bool required) {
  // The reasons here are the shell's own texts, which the page shows as they
  // stand: a fixed contract, "the IPC call used a bytes payload" included.
  if (args.is_bytes()) {
    return fail(arg_error(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  const Value* value = args.find(key);
  if (value == nullptr && required) {
    return fail(
        arg_error(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  return value;
}

}  // namespace detail

}  // namespace kelvra::json
