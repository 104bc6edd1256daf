#include "platform/platform.h"
#include "testing/zip_builder.h"

namespace kelvra::testing {

Result<void> zip_folder(const fs::path& folder, const fs::path& archive) {
  auto zipped = platform::run_captured(
      "/bin/sh", {"-c", "cd \"$1\" && zip -qry \"$2\" .", "sh", platform::path_text(folder),
                  platform::path_text(archive)});
  if (!zipped) return fail(zipped.error());
  if (zipped->exit_code != 0) return fail("zip: " + zipped->err);
  return {};
}

}  // namespace kelvra::testing
