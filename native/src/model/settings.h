// The launcher's two settings, stored in settings.json.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "json/args.h"
#include "json/record.h"

namespace kelvra::model {

// Values are kept exactly as given; a blank value counts as unset only where
// it is used.
struct Settings {
  std::optional<std::string> catalog_url;
  std::optional<std::string> account_url;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// `catalogUrl` is always written (null when unset); `accountUrl` only when set.
constexpr auto describe(json::Tag<Settings>) {
  using namespace json;
  return record<Settings>("Settings", defaulted("catalogUrl", &Settings::catalog_url),
                          left_out_when_absent("accountUrl", &Settings::account_url));
}

// The `settings` argument of `save_settings`, or its argument error.
[[nodiscard]] Result<Settings> parse_settings(const json::CallArgs& args);

}  // namespace kelvra::model
