// Unicode helpers the install engine needs until the shared text helpers land.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::install::text {

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// Full Unicode lower-case mapping of UTF-8 text (invalid bytes replaced first).
[[nodiscard]] std::string to_lower(std::string_view text);

// Whether the text is empty or holds only Unicode White_Space characters.
[[nodiscard]] bool is_blank(std::string_view text);

}  // namespace kelvra::install::text
