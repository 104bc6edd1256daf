#include "shell/brotli.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>

#include <memory>

namespace kelvra::shell {

Result<std::string> brotli_compress(std::string_view data, int window_bits) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only when it would overflow
  size_t size = out.size();
  const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, window_bits, BROTLI_MODE_GENERIC,
                                        data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                                        &size, reinterpret_cast<uint8_t*>(out.data()));
  if (!ok) return fail("brotli compression failed");
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("out of memory for the brotli decoder");

  std::string out;
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  uint8_t buffer[16384];
  for (;;) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return fail("unexpected bytes after the brotli stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return fail("truncated brotli stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(
            fmt::format("corrupt brotli stream ({})",
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
  }
}

}  // namespace kelvra::shell
