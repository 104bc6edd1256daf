#include "testing/zip_builder.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

namespace kelvra::testing {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The file types of a Unix mode as ZIP's external attributes carry them,
// whichever system builds the archive.
constexpr std::uint32_t k_regular_file_type = 0100000;
constexpr std::uint32_t k_folder_type = 0040000;
constexpr std::uint32_t k_link_type = 0120000;

std::uint32_t external_attributes(const TestEntry& e) {
  std::uint32_t mode = 0;
  switch (e.kind) {
    case Kind::file:
      mode = k_regular_file_type | (e.mode != 0 ? e.mode : 0644);
      break;
    case Kind::directory:
      mode = k_folder_type | (e.mode != 0 ? e.mode : 0755);
      break;
    case Kind::symlink:
      mode = k_link_type | 0777;
      break;
  }
  return mode << 16 | (e.kind == Kind::directory ? 0x10 : 0);
}

}  // namespace

std::string build_zip(const std::vector<TestEntry>& entries, const ZipOptions& options) {
  std::string out;
  std::string central;
  // Local parts first, so that a central record may point at any of them.
  std::vector<std::uint64_t> offsets(entries.size(), 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const TestEntry& e = entries[index];
      if (pass == 0 && e.local_of) continue;
      const std::string body = e.compressed    ? *e.compressed
                               : e.method == 8 ? deflate_raw(e.data)
                                               : e.data;
      const std::uint32_t crc = e.crc.value_or(crc32_of(e.data));
      const std::uint64_t usize = e.uncompressed_size.value_or(e.data.size());
      const std::uint64_t csize = body.size();
      const std::uint16_t flags = e.flags | (e.data_descriptor ? 0x0008 : 0);
      const std::uint16_t needed = e.zip64 ? 45 : 20;
      if (pass == 0) {
        offsets[index] = out.size();

        std::string local_extra = e.extra;
        if (e.zip64) {
          put16(local_extra, 0x0001);
          put16(local_extra, 16);
          put64(local_extra, usize);
          put64(local_extra, csize);
        }
        put32(out, 0x04034b50);
        put16(out, needed);
        put16(out, flags);
        put16(out, e.method);
        put16(out, 0x6000);  // 12:00
        put16(out, 0x5A21);  // 2025-01-01
        const bool zero = e.data_descriptor;
        put32(out, zero ? 0 : crc);
        put32(out, zero ? 0 : e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(csize));
        put32(out, zero ? 0 : e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(usize));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(local_extra.size()));
        out += e.name;
        out += local_extra;
        out += body;
        if (e.data_descriptor) {
          put32(out, 0x08074b50);
          put32(out, crc);
          if (e.zip64) {
            put64(out, csize);
            put64(out, usize);
          } else {
            put32(out, static_cast<std::uint32_t>(csize));
            put32(out, static_cast<std::uint32_t>(usize));
          }
        }
        continue;
      }

      const std::uint64_t offset = offsets[e.local_of.value_or(index)];
      std::string central_extra = e.extra;
      if (e.zip64) {
        put16(central_extra, 0x0001);
        put16(central_extra, 24);
        put64(central_extra, usize);
        put64(central_extra, e.compressed_size.value_or(csize));
        put64(central_extra, offset);
      }
      put32(central, 0x02014b50);
      put16(central, static_cast<std::uint32_t>(e.host) << 8 | 30);
      put16(central, needed);
      put16(central, flags);
      put16(central, e.method);
      put16(central, 0x6000);
      put16(central, 0x5A21);
      put32(central, crc);
      const std::uint64_t central_csize = e.compressed_size.value_or(csize);
      put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central_csize));
      put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(usize));
      put16(central, static_cast<std::uint32_t>(e.name.size()));
      put16(central, static_cast<std::uint32_t>(central_extra.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, external_attributes(e));
      put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
      central += e.name;
      central += central_extra;
    }
  }
  const std::uint64_t cd_offset = out.size();
  out += central;
  const std::uint64_t count = entries.size();
  if (options.zip64_end) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, options.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, options.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, options.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
  return out;
}

std::string deflate_raw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
  out.resize(n);
  return out;
}

std::string xz_compress(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(
          6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
          data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode");
  }
  out.resize(pos);
  return out;
}

std::string xz_with_dictionary(std::string_view data, std::uint64_t dictionary) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(
          0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
          data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode");
  }
  out.resize(pos);
  // The one block's header follows the 12 bytes of the stream header: its
  // size, its flags, the sizes the flags announce (variable-length numbers),
  // then the LZMA2 filter's id, its property size and the property byte
  // that gives the dictionary, and a CRC-32 of the header at its end.
  constexpr std::size_t k_block = 12;
  const std::size_t header_size = (static_cast<std::uint8_t>(out[k_block]) + 1) * 4;
  const auto flags = static_cast<std::uint8_t>(out[k_block + 1]);
  std::size_t at = k_block + 2;
  const auto skip_number = [&] {
    while (static_cast<std::uint8_t>(out[at++]) & 0x80) {
    }
  };
  if (flags & 0x40) skip_number();
  if (flags & 0x80) skip_number();
  if (out[at] != 0x21 || out[at + 1] != 1) throw std::runtime_error("not an LZMA2 block");
  std::uint8_t property = 0;
  while ((std::uint64_t{2u | (property & 1u)} << (property / 2 + 11)) < dictionary &&
         property < 40) {
    ++property;
  }
  out[at + 2] = static_cast<char>(property);
  const std::uint32_t crc = crc32_of(std::string_view(out).substr(k_block, header_size - 4));
  for (int i = 0; i < 4; ++i) {
    out[k_block + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
  }
  return out;
}

std::uint32_t crc32_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string sample_text(std::size_t size, std::uint32_t seed) {
  static const char* const words[] = {"grade",  "node",  "fusion", "render", "lut",
                                      "shot",   "frame", "colour", "macro",  "timeline",
                                      "export", "clip",  "audio",  "track",  "exposure"};
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += words[rng() % std::size(words)];
    text += rng() % 9 == 0 ? '\n' : ' ';
    if (rng() % 5 == 0) text += std::to_string(rng() % 100000);
  }
  text.resize(size);
  return text;
}

std::vector<std::string> list_tree(const fs::path& root) {
  std::vector<std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string item = platform::generic_path_text(it->path().lexically_relative(root));
    if (it->is_symlink()) {
      item += " -> " + platform::path_text(fs::read_symlink(it->path()));
    } else if (it->is_directory()) {
      item += '/';
    }
    items.push_back(item);
  }
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace kelvra::testing
