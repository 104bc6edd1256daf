// Extracts a ZIP archive into a folder as the launcher unpacks a download.
// Exit code 0 on success; 1 with the launcher's error text on failure.

#include <cstdio>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "base/error.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  namespace platform = kelvra::platform;
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  if (args.size() != 2) {
    std::fputs("usage: kelvra-extract ARCHIVE FOLDER\n", stderr);
    return 2;
  }
  auto unpacked = kelvra::archive::unpack_zip(platform::path_from_text(args[0]),
                                              platform::path_from_text(args[1]));
  if (!unpacked) {
    std::fprintf(stderr, "%s\n", kelvra::error_to_string(unpacked.error()).c_str());
    return 1;
  }
  return 0;
}
