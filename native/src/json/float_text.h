// Text forms of floating-point numbers, both from the shortest digits that
// read back to the same double.
#pragma once

#include <string>

namespace kelvra::json {

// The form a JSON writer gives: "1.0", "0.001", "1e300", "1.5e-7", "-0.0".
// Non-finite values have no JSON form; callers write null instead.
[[nodiscard]] std::string float_json_text(double value);

// The form failure texts show: positional digits, never an exponent, and
// ".0" appended to a whole value ("20.0", "-0.0", "0.0000001").
[[nodiscard]] std::string float_display_text(double value);

}  // namespace kelvra::json
