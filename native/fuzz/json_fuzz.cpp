// The JSON reader on any text: it never crashes, and whatever it accepts
// reads back as the same value from both writers' output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;

  for (const auto& written : {json::write_compact(*value), json::write_pretty(*value)}) {
    auto again = json::parse(written);
    fuzz::check(again.has_value(), "written JSON does not read back", written);
    fuzz::check(*again == *value, "written JSON reads back as another value", written);
    // Writing is a fixed point once read: the same value writes the same text.
    fuzz::check(json::write_compact(*again) == json::write_compact(*value),
                "one value writes two texts", written);
  }
  return 0;
}
