// Unicode text helpers over UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace kelvra {

// The text without the characters of the Unicode White_Space property at
// either end (space, tab, line breaks, no-break space, ideographic space...).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Whether the text is empty or only white space.
[[nodiscard]] bool is_blank(std::string_view text);

// The full Unicode lower-case mapping, the same in every locale: one
// character may become several ("İ" becomes "i̇") and a final capital sigma
// becomes "ς".
[[nodiscard]] std::string to_lower(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence (its longest start that
// could have begun a character, or one byte) replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The text in double quotes as a debug rendering shows it: quotes and
// backslashes escaped, "\n", "\r", "\t" and "\0" for line feed, carriage
// return, tab and NUL, and every other character that does not print as
// "\u{hex}" in lower case (controls, format characters, line and paragraph
// separators, spaces other than U+0020, unassigned and private-use code
// points, and marks that extend the character before them: U+00A0 gives
// "\u{a0}", U+0301 "\u{301}"); a byte that is not UTF-8 as "\xff" and the like.
// Error messages quote found strings and panic messages this way.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace kelvra
