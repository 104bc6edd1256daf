/*
 * Binds the generic record readers to AppEntry: two functions read catalog text at a cursor, the
 * third reads a command's `entry` argument.
 */
#include "model/app_entry.h"

namespace kelvra::model {

Result<AppEntry> read_app_entry(json::TextReader& reader) {
  return json::read_text<AppEntry>(reader);
}

Result<std::vector<AppEntry>> read_app_entries(json::TextReader& reader) {
  return json::read_text<std::vector<AppEntry>>(reader);
}

Result<AppEntry> parse_app_entry(std::string_view command, const json::CallArgs& args) {
  return json::read_arg<AppEntry>(command, args, "entry");
}

}  // namespace kelvra::model
