// Deflate64 ("enhanced deflate"), which no packaged library decodes. It is
// Deflate with three changes: a 64 KiB window, length code 285 meaning 3
// plus a 16-bit extra value (instead of the fixed length 258), and distance
// codes 30 and 31 (14 extra bits each) reaching back beyond 32 KiB.
//
// Decoding streams: input comes in pieces from the source and output leaves
// through the sink each time the window has been filled once, so memory is
// the window plus the code tables whatever the entry's size.

#include <array>
#include <cstring>
#include <memory>

#include "archive/decode.h"

namespace kelvra::archive {

namespace {

constexpr std::size_t k_window_size = std::size_t{1} << 16;
constexpr std::size_t k_window_mask = k_window_size - 1;
constexpr int k_max_bits = 15;
constexpr int k_fast_bits = 9;

constexpr std::array<std::uint16_t, 29> k_length_base = {
    3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> k_length_extra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> k_distance_base = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> k_distance_extra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                           4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                           10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

auto damaged() { return fail("The Deflate64 data of an entry is damaged"); }
auto cut_short() { return fail("The Deflate64 data of an entry ends too early"); }

// A canonical Huffman code: counts and symbols for the bit-by-bit decode,
// plus a table that decodes every code of up to k_fast_bits bits at once.
struct Huffman {
  std::array<std::uint16_t, k_max_bits + 1> count{};
  std::array<std::uint16_t, 320> symbol{};
  struct Fast {
    std::uint16_t symbol = 0;
    std::uint8_t length = 0;  // 0: the code is longer, decode bit by bit
  };
  std::array<Fast, std::size_t{1} << k_fast_bits> fast{};

  // False when the lengths describe more codes than bits allow.
  bool build(const std::uint8_t* lengths, int n) {
    count.fill(0);
    fast.fill(Fast{});
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    int left = 1;
    for (int len = 1; len <= k_max_bits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, k_max_bits + 2> offset{};
    std::array<std::uint32_t, k_max_bits + 2> next_code{};
    std::uint32_t code = 0;
    for (int len = 1; len <= k_max_bits; ++len) {
      offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
      code = (code + (len > 1 ? count[len - 1] : 0)) << 1;
      next_code[len] = code;
    }
    for (int sym = 0; sym < n; ++sym) {
      const int len = lengths[sym];
      if (len == 0) continue;
      symbol[offset[len]++] = static_cast<std::uint16_t>(sym);
      const std::uint32_t c = next_code[len]++;
      if (len > k_fast_bits) continue;
      // Codes are sent most significant bit first, the bit reader hands
      // bits out least significant first: index by the reversed code.
      std::uint32_t reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1U) << (len - 1 - b);
      for (std::uint32_t i = reversed; i < fast.size(); i += 1U << len) {
        fast[i] = Fast{static_cast<std::uint16_t>(sym), static_cast<std::uint8_t>(len)};
      }
    }
    return true;
  }
};

class Inflater {
 public:
  Inflater(ByteSource& in, ByteSink& out) : in_(in), out_(out) {}

  Result<void> run() {
    bool last = false;
    while (!last) {
      if (auto ok = need(3); !ok) return ok;
      last = take(1) == 1;
      Result<void> block;
      switch (take(2)) {
        case 0:
          block = stored_block();
          break;
        case 1:
          block = fixed_block();
          break;
        case 2:
          block = dynamic_block();
          break;
        default:
          return damaged();
      }
      if (!block) return block;
    }
    return flush();
  }

 private:
  // Buffers at least `n` (at most 32) bits; fails at the end of the input.
  Result<void> need(int n) {
    while (count_ < n) {
      if (!more()) return input_failure();
      bits_ |= static_cast<std::uint64_t>(*next_++) << count_;
      count_ += 8;
    }
    return {};
  }
  // Buffers up to `n` bits where the input has them.
  Result<void> fill(int n) {
    while (count_ < n) {
      if (!more()) return {};
      bits_ |= static_cast<std::uint64_t>(*next_++) << count_;
      count_ += 8;
    }
    return {};
  }
  // Makes the next input byte available; false at the end of the input.
  bool more() {
    while (next_ == end_) {
      if (failed_ || done_) return false;
      auto piece = in_.next();
      if (!piece) {
        failed_ = true;
        read_error_ = piece.error();
        return false;
      }
      if (piece->empty()) {
        done_ = true;
        return false;
      }
      next_ = piece->data();
      end_ = next_ + piece->size();
    }
    return true;
  }
  std::uint32_t take(int n) {
    const auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    bits_ >>= n;
    count_ -= n;
    return value;
  }
  tl::unexpected<Error> input_failure() {
    if (failed_) return tl::unexpected(read_error_);
    return cut_short();
  }

  Result<int> decode(const Huffman& h) {
    if (auto ok = fill(k_fast_bits); !ok) return tl::unexpected(ok.error());
    const auto& entry = h.fast[bits_ & ((1U << k_fast_bits) - 1)];
    if (entry.length != 0 && entry.length <= count_) {
      take(entry.length);
      return entry.symbol;
    }
    // Bit by bit, as the codes of each length follow one another.
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= k_max_bits; ++len) {
      if (auto ok = need(1); !ok) return tl::unexpected(ok.error());
      code |= static_cast<int>(take(1));
      const int n = h.count[len];
      if (code - n < first) return h.symbol[index + (code - first)];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return damaged();
  }

  void put(std::uint8_t byte) {
    window_[total_ & k_window_mask] = byte;
    ++total_;
  }
  // Hands the window's new bytes to the sink once it has wrapped, before
  // any of them is overwritten.
  Result<void> maybe_flush() {
    if (total_ - flushed_ < k_window_size) return {};
    return flush();
  }
  Result<void> flush() {
    const std::size_t start = flushed_ & k_window_mask;
    const std::size_t n = total_ - flushed_;
    flushed_ = total_;
    if (n == 0) return {};
    return out_.write({window_.data() + start, n});
  }

  Result<void> stored_block() {
    take(count_ % 8);
    if (auto ok = need(32); !ok) return ok;
    const std::uint32_t len = take(16);
    const std::uint32_t nlen = take(16);
    if ((len ^ 0xFFFFU) != nlen) return damaged();
    for (std::uint32_t i = 0; i < len; ++i) {
      if (count_ >= 8) {
        put(static_cast<std::uint8_t>(take(8)));
      } else {
        if (!more()) return input_failure();
        put(*next_++);
      }
      if ((total_ & k_window_mask) == 0) {
        if (auto ok = maybe_flush(); !ok) return ok;
      }
    }
    return {};
  }

  Result<void> fixed_block() {
    if (!fixed_built_) {
      std::array<std::uint8_t, 288 + 32> lengths{};
      for (int i = 0; i < 144; ++i) lengths[i] = 8;
      for (int i = 144; i < 256; ++i) lengths[i] = 9;
      for (int i = 256; i < 280; ++i) lengths[i] = 7;
      for (int i = 280; i < 288; ++i) lengths[i] = 8;
      for (int i = 0; i < 32; ++i) lengths[288 + i] = 5;
      fixed_length_.build(lengths.data(), 288);
      fixed_distance_.build(lengths.data() + 288, 32);
      fixed_built_ = true;
    }
    return codes(fixed_length_, fixed_distance_);
  }

  Result<void> dynamic_block() {
    static constexpr std::array<std::uint8_t, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};
    if (auto ok = need(14); !ok) return ok;
    const int nlen = static_cast<int>(take(5)) + 257;
    const int ndist = static_cast<int>(take(5)) + 1;
    const int ncode = static_cast<int>(take(4)) + 4;
    if (nlen > 286) return damaged();
    std::array<std::uint8_t, 320> lengths{};
    for (int i = 0; i < ncode; ++i) {
      if (auto ok = need(3); !ok) return ok;
      lengths[order[i]] = static_cast<std::uint8_t>(take(3));
    }
    Huffman lencode;
    if (!lencode.build(lengths.data(), 19)) return damaged();
    lengths.fill(0);
    int index = 0;
    while (index < nlen + ndist) {
      auto symbol = decode(lencode);
      if (!symbol) return tl::unexpected(symbol.error());
      if (*symbol < 16) {
        lengths[index++] = static_cast<std::uint8_t>(*symbol);
        continue;
      }
      std::uint8_t repeated = 0;
      int times = 0;
      if (*symbol == 16) {
        if (index == 0) return damaged();
        repeated = lengths[index - 1];
        if (auto ok = need(2); !ok) return ok;
        times = 3 + static_cast<int>(take(2));
      } else if (*symbol == 17) {
        if (auto ok = need(3); !ok) return ok;
        times = 3 + static_cast<int>(take(3));
      } else {
        if (auto ok = need(7); !ok) return ok;
        times = 11 + static_cast<int>(take(7));
      }
      if (index + times > nlen + ndist) return damaged();
      while (times-- > 0) lengths[index++] = repeated;
    }
    if (lengths[256] == 0) return damaged();  // a block must be able to end
    Huffman length_code;
    Huffman distance_code;
    if (!length_code.build(lengths.data(), nlen)) return damaged();
    if (!distance_code.build(lengths.data() + nlen, ndist)) return damaged();
    return codes(length_code, distance_code);
  }

  Result<void> codes(const Huffman& length_code, const Huffman& distance_code) {
    for (;;) {
      auto symbol = decode(length_code);
      if (!symbol) return tl::unexpected(symbol.error());
      if (*symbol < 256) {
        put(static_cast<std::uint8_t>(*symbol));
        if ((total_ & k_window_mask) == 0) {
          if (auto ok = maybe_flush(); !ok) return ok;
        }
        continue;
      }
      if (*symbol == 256) return {};
      const int length_symbol = *symbol - 257;
      if (length_symbol >= static_cast<int>(k_length_base.size())) return damaged();
      if (auto ok = need(k_length_extra[length_symbol]); !ok) return ok;
      const std::uint32_t length =
          k_length_base[length_symbol] + take(k_length_extra[length_symbol]);
      auto distance_symbol = decode(distance_code);
      if (!distance_symbol) return tl::unexpected(distance_symbol.error());
      if (*distance_symbol >= static_cast<int>(k_distance_base.size())) return damaged();
      if (auto ok = need(k_distance_extra[*distance_symbol]); !ok) return ok;
      const std::uint32_t distance =
          k_distance_base[*distance_symbol] + take(k_distance_extra[*distance_symbol]);
      if (distance > total_) return damaged();
      for (std::uint32_t i = 0; i < length; ++i) {
        put(window_[(total_ - distance) & k_window_mask]);
        if ((total_ & k_window_mask) == 0) {
          if (auto ok = maybe_flush(); !ok) return ok;
        }
      }
    }
  }

  ByteSource& in_;
  ByteSink& out_;
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool done_ = false;
  bool failed_ = false;
  Error read_error_;
  std::uint64_t bits_ = 0;
  int count_ = 0;
  std::array<std::uint8_t, k_window_size> window_{};
  std::uint64_t total_ = 0;
  std::uint64_t flushed_ = 0;
  bool fixed_built_ = false;
  Huffman fixed_length_;
  Huffman fixed_distance_;
};

}  // namespace

Result<void> decode_deflate64(ByteSource& in, ByteSink& out) {
  // The window alone is 64 KiB: keep the decoder off the stack.
  auto inflater = std::make_unique<Inflater>(in, out);
  return inflater->run();
}

}  // namespace kelvra::archive
