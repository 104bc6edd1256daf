// Test support: a small ZIP writer with raw control of every field, so the
// tests can build the hostile and unusual archives that real tools refuse
// to make, and a listing of what is on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/folder.h"

namespace kelvra::testing {

namespace fs = std::filesystem;

enum class Kind { file, directory, symlink };

struct TestEntry {
  std::string name{};  // raw bytes of the name
  std::string data{};  // the content (a link's text for a link)
  Kind kind = Kind::file;
  // 0 stores `data`, 8 deflates it with zlib; for any other method the
  // bytes in `compressed` are stored as they are.
  std::uint16_t method = 0;
  std::optional<std::string> compressed{};
  std::uint16_t flags = 0;
  std::uint8_t host = 3;               // Unix
  std::uint32_t mode = 0;              // permission bits; 0 gives 0644 (0755 for folders)
  std::optional<std::uint32_t> crc{};  // written instead of the real CRC-32
  std::optional<std::uint64_t> uncompressed_size{};  // written instead of the real size
  // Written in the central record instead of the real compressed size.
  std::optional<std::uint64_t> compressed_size{};
  std::string extra{};           // raw extra fields, in both headers
  bool zip64 = false;            // sizes and offset through the ZIP64 extra field
  bool data_descriptor = false;  // zero sizes in the local header, descriptor after
  // When set, no local header or data of its own: the central record points
  // at the local header of the entry with this index (earlier or later).
  std::optional<std::size_t> local_of{};
};

struct ZipOptions {
  bool zip64_end = false;  // write the ZIP64 end record and locator
  std::string comment{};
};

// The bytes of a whole archive.
[[nodiscard]] std::string build_zip(const std::vector<TestEntry>& entries,
                                    const ZipOptions& options = {});

[[nodiscard]] std::string deflate_raw(std::string_view data);
[[nodiscard]] std::string zstd_compress(std::string_view data);
[[nodiscard]] std::string xz_compress(std::string_view data);
// An XZ stream of `data` whose header asks the decoder for a dictionary of
// at least `dictionary` bytes (up to 4 GiB), which the data does not need:
// small to make, as large to decode as an archive may claim.
[[nodiscard]] std::string xz_with_dictionary(std::string_view data, std::uint64_t dictionary);
[[nodiscard]] std::uint32_t crc32_of(std::string_view data);

// Text-like content of `size` bytes from a seed: words with line breaks.
[[nodiscard]] std::string sample_text(std::size_t size, std::uint32_t seed);

// A real archive of everything below `folder`, links kept. On POSIX the zip
// tool makes it; under Wine, where that Linux program cannot be waited for,
// the writer above stores the same files and folders deflated. Fails with
// the tool's own message.
[[nodiscard]] Result<void> zip_folder(const fs::path& folder, const fs::path& archive);

// Everything below `root`, not following links, as sorted relative paths
// with a trailing "/" for folders and " -> text" for links.
[[nodiscard]] std::vector<std::string> list_tree(const fs::path& root);

}  // namespace kelvra::testing
