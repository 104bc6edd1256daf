#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "testing/zip_builder.h"

namespace kelvra::testing {

Result<void> zip_folder(const fs::path& folder, const fs::path& archive) {
  std::vector<TestEntry> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    TestEntry entry;
    // Names in UTF-8 with '/' between their parts, as the zip tool stores them.
    entry.name = platform::path_text(it->path().lexically_relative(folder));
    std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
    if (it->is_directory()) {
      entry.name += '/';
      entry.kind = Kind::directory;
    } else {
      entry.data = read_file(it->path());
      entry.method = 8;
    }
    entries.push_back(std::move(entry));
  }
  if (error) return fail("zip: " + platform::path_text(folder) + ": " + error.message());
  write_file(archive, build_zip(entries));
  return {};
}

}  // namespace kelvra::testing
