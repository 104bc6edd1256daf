// The JSON writers.
//
// Compact: no white space at all (command answers, events). Pretty: two
// spaces per level, one member or element per line, "{}" and "[]" for empty
// containers, no line break after the last bracket (stored files).
// Both escape only the quotation mark, the backslash and characters below
// U+0020 (b, t, n, f, r by name, the rest as \u00xx); everything else,
// the slash and all non-ASCII text included, is written unchanged.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace kelvra::json {

[[nodiscard]] std::string write_compact(const Value& value);
[[nodiscard]] std::string write_pretty(const Value& value);

// Appends `text` as a JSON string, quotation marks included.
void append_quoted(std::string& out, std::string_view text);

}  // namespace kelvra::json
