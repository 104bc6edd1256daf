// The release readers on any text: both answer forms, and a release that
// reads writes back to a text that reads as the same release.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "json/record.h"
#include "model/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto release = model::parse_release_answer(text)) {
    const std::string written = json::to_compact(*release);
    auto again = model::parse_release_answer(written);
    fuzz::check(again.has_value(), "written release does not read back", written);
    fuzz::check(*again == *release, "written release reads back as another", written);
  }
  if (auto list = model::parse_release_list(text)) {
    const std::string written = json::to_pretty(*list);
    auto again = model::parse_release_list(written);
    fuzz::check(again.has_value(), "written release list does not read back", written);
    fuzz::check(*again == *list, "written release list reads back as another", written);
  }
  return 0;
}
