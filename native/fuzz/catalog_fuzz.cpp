// The catalog reader on any text; a catalog that reads writes back, in both
// forms, to a text that reads as the same catalog.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "model/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = model::parse_catalog(text);
  if (!catalog) return 0;

  for (const auto& written :
       {model::catalog_to_compact(*catalog), model::catalog_to_pretty(*catalog)}) {
    auto again = model::parse_catalog(written);
    fuzz::check(again.has_value(), "written catalog does not read back", written);
    fuzz::check(*again == *catalog, "written catalog reads back as another", written);
  }
  return 0;
}
