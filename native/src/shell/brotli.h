// Brotli streams of the embedded page files: made by the build tool, read back
// on every request.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvra::shell {

// The window the page files are compressed with (4 MiB): large enough that
// every file of the page is one window, so nothing is gained by a larger one.
inline constexpr int k_asset_window_bits = 22;

// `data` as one Brotli stream at the highest quality.
[[nodiscard]] Result<std::string> brotli_compress(std::string_view data, int window_bits);

// The bytes of one whole Brotli stream; a truncated or corrupt stream, or bytes
// after its end, are an error.
[[nodiscard]] Result<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace kelvra::shell
