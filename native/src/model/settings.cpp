#include "model/settings.h"

namespace kelvra::model {

Result<Settings> parse_settings(const json::CallArgs& args) {
  return json::read_arg<Settings>("save_settings", args, "settings");
}

}  // namespace kelvra::model
