// SHA-256 for tests, taken with the system's own cryptography (OpenSSL on
// POSIX, BCrypt on Windows) rather than with the launcher's code under test.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::testing {

// The SHA-256 digest of the bytes as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace kelvra::testing
