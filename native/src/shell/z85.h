// Z85 text (ZeroMQ Base-85) and the per-run key that guards the command bridge.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvra::shell {

// Five characters per four bytes; the length must be a multiple of four.
[[nodiscard]] Result<std::string> z85_encode(std::span<const unsigned char> bytes);

// The reverse; the length must be a multiple of five and every character one of
// the alphabet, and no group may exceed 32 bits.
[[nodiscard]] Result<std::vector<unsigned char>> z85_decode(std::string_view text);

// 16 bytes from the system's random generator as 20 characters of Z85.
[[nodiscard]] Result<std::string> make_bridge_key();

}  // namespace kelvra::shell
