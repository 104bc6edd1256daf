// The ZIP reader and the safe extraction on any bytes: nothing crashes, and
// after each input nothing exists outside the extraction folder but what was
// there before, and no link inside it leads out of it.
//
// Layout of the sandbox, made once per process:
//   FENCE/                 must hold only ROOT
//   FENCE/root/in.zip      the input
//   FENCE/root/out/        the extraction folder, emptied before each input
//   FENCE/root/cwd/        the working folder, must stay empty
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "archive/extract.h"
#include "archive/zip_reader.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// Entries declared larger are only extracted (to disk), not also held in memory.
constexpr std::uint64_t k_decode_in_memory_limit = 16 * 1024 * 1024;

struct Sandbox {
  fs::path fence;
  fs::path root;
  fs::path archive;
  fs::path out;
  fs::path cwd;
};

const Sandbox& sandbox() {
  static const Sandbox made = [] {
    std::string pattern = (fs::temp_directory_path() / "kelvra-fuzz-zip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) kelvra::fuzz::fault("mkdtemp failed");
    Sandbox box;
    box.fence = pattern;
    box.root = box.fence / "root";
    box.archive = box.root / "in.zip";
    box.out = box.root / "out";
    box.cwd = box.root / "cwd";
    fs::create_directories(box.cwd);
    if (::chdir(box.cwd.c_str()) != 0) kelvra::fuzz::fault("chdir failed");
    std::atexit([] {
      std::error_code ignored;
      fs::current_path(fs::temp_directory_path(), ignored);
      fs::remove_all(sandbox().fence, ignored);
    });
    return box;
  }();
  return made;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

void check_contained(const Sandbox& box) {
  using kelvra::fuzz::check;
  check(names_in(box.fence) == std::set<std::string>{"root"}, "something was written beside root");
  std::set<std::string> beside = names_in(box.root);
  beside.erase("out");  // missing when the archive did not open
  check(beside == std::set<std::string>{"cwd", "in.zip"},
        "something was written beside the extraction folder");
  check(names_in(box.cwd).empty(), "something was written into the working folder");

  std::error_code error;
  const fs::path out = fs::canonical(box.out, error);
  if (error) return;  // nothing was extracted
  for (fs::recursive_directory_iterator it(out, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_symlink()) continue;
    std::error_code ignored;
    const fs::path target = fs::weakly_canonical(it->path(), ignored);
    check(is_inside(target, out), "a link leads out of the extraction folder",
          it->path().string() + " -> " + fs::read_symlink(it->path(), ignored).string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  std::error_code ignored;
  fs::remove_all(box.out, ignored);
  {
    std::ofstream file(box.archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  auto reader = kelvra::archive::ZipReader::open(box.archive);
  if (reader) {
    // Every entry's data on its own, then the whole extraction.
    for (const auto& entry : reader->entries()) {
      if (entry.uncompressed_size > k_decode_in_memory_limit) continue;
      kelvra::archive::StringSink sink;
      if (reader->decode(entry, sink)) {
        kelvra::fuzz::check(sink.text.size() == entry.uncompressed_size,
                            "decoded size differs from the declared size", entry.name);
      }
    }
    (void)kelvra::archive::extract_all(*reader, box.out);
  }
  check_contained(box);
  return 0;
}
