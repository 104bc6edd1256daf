// Extracts a ZIP archive into a folder as the launcher unpacks a download.
// Exit code 0 on success; 1 with the launcher's error text on failure.

#include <cstdio>

#include "archive/extract.h"
#include "base/error.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kelvra-extract ARCHIVE FOLDER\n", stderr);
    return 2;
  }
  auto unpacked = kelvra::archive::unpack_zip(argv[1], argv[2]);
  if (!unpacked) {
    std::fprintf(stderr, "%s\n", kelvra::error_to_string(unpacked.error()).c_str());
    return 1;
  }
  return 0;
}
