// Deflate64 streams built bit by bit: no packaged tool writes them, so the
// tests assemble stored and fixed-Huffman blocks by hand, using exactly the
// codes that differ from Deflate (length code 285 with 16 extra bits and the
// distance codes 30 and 31).

#include <gtest/gtest.h>

#include <random>

#include "archive/decode.h"
#include "archive/extract.h"
#include "testing/zip_builder.h"

namespace kelvra::archive {
namespace {

// Writes a Deflate bit stream: values least significant bit first, Huffman
// codes most significant bit first.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      buffer_ |= ((value >> i) & 1U) << used_;
      if (++used_ == 8) flush_byte();
    }
  }
  void code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) bits((code >> i) & 1U, 1);
  }
  void align() {
    if (used_ > 0) flush_byte();
  }
  void raw(std::string_view bytes) { out_ += bytes; }
  std::string finish() {
    align();
    return out_;
  }

  // The fixed literal/length code of a symbol.
  void fixed_symbol(int symbol) {
    if (symbol < 144) {
      code(0x30 + symbol, 8);
    } else if (symbol < 256) {
      code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
      code(symbol - 256, 7);
    } else {
      code(0xC0 + symbol - 280, 8);
    }
  }

  void stored_block(std::string_view data, bool last) {
    bits(last ? 1 : 0, 1);
    bits(0, 2);
    align();
    bits(static_cast<std::uint32_t>(data.size()), 16);
    bits(static_cast<std::uint32_t>(~data.size()) & 0xFFFF, 16);
    raw(data);
  }

 private:
  void flush_byte() {
    out_ += static_cast<char>(buffer_);
    buffer_ = 0;
    used_ = 0;
  }
  std::string out_;
  std::uint32_t buffer_ = 0;
  int used_ = 0;
};

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Appends to `expected` what a copy of `length` bytes from `distance` back
// produces, one byte at a time as overlapping copies demand.
void copy(std::string& expected, std::size_t distance, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) expected += expected[expected.size() - distance];
}

struct Stream {
  std::string bytes;
  std::string expected;
};

// Two stored blocks (70,000 bytes, more than the window), then one fixed
// block with literals and three matches that only Deflate64 can express.
Stream hand_built() {
  Stream s;
  BitWriter w;
  const std::string first = random_bytes(40'000, 1);
  const std::string second = random_bytes(30'000, 2);
  w.stored_block(first, false);
  w.stored_block(second, false);
  s.expected = first + second;

  w.bits(1, 1);  // last block
  w.bits(1, 2);  // fixed Huffman codes
  for (char c : std::string("Kelvra")) {
    w.fixed_symbol(static_cast<unsigned char>(c));
    s.expected += c;
  }
  // Length 5,003 (code 285: 3 + 16 extra bits of 5,000) from 40,000 back
  // (code 30: 32,769 + 14 extra bits of 7,231).
  w.fixed_symbol(285);
  w.bits(5'000, 16);
  w.code(30, 5);
  w.bits(40'000 - 32'769, 14);
  copy(s.expected, 40'000, 5'003);
  // Length 258 the Deflate way is code 284 with its 5 extra bits at 31, from
  // exactly 65,536 back (code 31: 49,153 + 16,383), the whole window.
  w.fixed_symbol(284);
  w.bits(31, 5);
  w.code(31, 5);
  w.bits(65'536 - 49'153, 14);
  copy(s.expected, 65'536, 258);
  // The longest match, 65,538 bytes, from 1 back: an overlapping run that
  // wraps the window.
  w.fixed_symbol(285);
  w.bits(65'535, 16);
  w.code(0, 5);
  copy(s.expected, 1, 65'538);
  w.fixed_symbol(256);
  s.bytes = w.finish();
  return s;
}

Result<std::string> inflate64(std::string_view bytes, std::size_t piece) {
  MemorySource source({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, piece);
  StringSink sink;
  if (auto ok = decode_deflate64(source, sink); !ok) return tl::unexpected(ok.error());
  return sink.text;
}

TEST(Deflate64, DecodesTheCodesThatDeflateLacks) {
  const Stream s = hand_built();
  // Whole, and in pieces that split every code and stored block.
  for (std::size_t piece : {std::size_t{SIZE_MAX}, std::size_t{1}, std::size_t{7}}) {
    auto out = inflate64(s.bytes, piece);
    ASSERT_TRUE(out) << error_to_string(out.error());
    EXPECT_EQ(out->size(), s.expected.size()) << piece;
    EXPECT_TRUE(*out == s.expected) << piece;
  }
}

// zlib's dynamic-Huffman blocks are valid Deflate64 as long as they hold no
// length-258 match (code 285 means something else there); varied text with
// short repeats has none.
TEST(Deflate64, DecodesDynamicHuffmanBlocks) {
  const std::string text = testing::sample_text(300'000, 7);
  auto out = inflate64(testing::deflate_raw(text), 4096);
  ASSERT_TRUE(out) << error_to_string(out.error());
  EXPECT_TRUE(*out == text);
}

TEST(Deflate64, RefusesDamagedStreams) {
  const Stream good = hand_built();
  BitWriter too_far;
  too_far.bits(1, 1);
  too_far.bits(1, 2);
  too_far.fixed_symbol('a');
  too_far.fixed_symbol(257);  // length 3
  too_far.code(1, 5);         // distance 2, but only one byte exists
  too_far.fixed_symbol(256);
  BitWriter bad_type;
  bad_type.bits(1, 1);
  bad_type.bits(3, 2);
  BitWriter bad_stored;
  bad_stored.bits(1, 1);
  bad_stored.bits(0, 2);
  bad_stored.align();
  bad_stored.bits(5, 16);
  bad_stored.bits(5, 16);  // not the complement

  struct Case {
    const char* label;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"cut short", good.bytes.substr(0, good.bytes.size() - 3),
       "The Deflate64 data of an entry ends too early"},
      {"cut inside a stored block", good.bytes.substr(0, 1000),
       "The Deflate64 data of an entry ends too early"},
      {"empty", "", "The Deflate64 data of an entry ends too early"},
      {"distance before the start", too_far.finish(), "The Deflate64 data of an entry is damaged"},
      {"block type 3", bad_type.finish(), "The Deflate64 data of an entry is damaged"},
      {"stored length check", bad_stored.finish(), "The Deflate64 data of an entry is damaged"},
  };
  for (const Case& c : cases) {
    auto out = inflate64(c.bytes, 64);
    ASSERT_FALSE(out) << c.label;
    EXPECT_EQ(error_to_string(out.error()), c.error) << c.label;
  }
}

// The same stream as method 9 of an archive, through the whole extraction.
TEST(Deflate64, ExtractsAsArchiveMethodNine) {
  const Stream s = hand_built();
  testing::TempFolder tmp;
  testing::write_file(
      tmp.path() / "d64.zip",
      testing::build_zip(
          {{.name = "big.bin", .data = s.expected, .method = 9, .compressed = s.bytes}}));
  auto done = extract_all(tmp.path() / "d64.zip", tmp.path() / "out");
  ASSERT_TRUE(done) << error_to_string(done.error());
  EXPECT_TRUE(testing::read_file(tmp.path() / "out" / "big.bin") == s.expected);
}

}  // namespace
}  // namespace kelvra::archive
