/*
 * Holds the parts of the record reader that need no template: the fault texts, the key ordering
 * for untyped objects, and the codecs for text, booleans and raw values. Each text codec first
 * looks at the character that starts the value, so a wrong type is reported with the expected
 * type's name before anything is decoded. The output argument is assigned only once a read has
 * succeeded, so a failed read leaves it as it was.
 */
#include "json/record.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvra::json {

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

Error invalid_type_error(const Value& found, std::string_view expected) {
  return make_error(invalid_type_text(describe_found(found), expected));
}

// The result points into the given object, so it is valid only while that object lives and its
// members stay in place.
std::vector<const Member*> members_in_key_order(const Object& object) {
  std::vector<const Member*> members;
  members.reserve(object.size());
  for (const Member& member : object) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  // Of equal keys the stable sort keeps the later one last; keep only it.
  std::vector<const Member*> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // An entry is dropped when its right-hand neighbour has the same key. For b, a(1), a(2) the
    // sorted order is a(1), a(2), b: a(1) is skipped, while a(2) and b stay.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    unique.push_back(members[i]);
  }
  return unique;
}

namespace detail {

// After success a character is waiting at the cursor. IntegerCodec relies on this when it
// dereferences reader.peek() without a check.
Result<void> expect_value_start(TextReader& reader) {
  if (!reader.peek_past_space()) return fail(reader.peek_error("EOF while parsing a value"));
  return {};
}

}  // namespace detail

Result<void> Codec<std::string>::read(TextReader& reader, std::string& out) {
  if (auto ok = detail::expect_value_start(reader); !ok) return ok;
  if (reader.peek() != '"') return fail(reader.invalid_type(expected()));
  auto text = reader.read_string();
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

Result<void> Codec<std::string>::read(const Value& value, std::string& out) {
  const std::string* text = value.if_string();
  if (text == nullptr) return fail(invalid_type_error(value, expected()));
  out = *text;
  return {};
}

Result<void> Codec<bool>::read(TextReader& reader, bool& out) {
  if (auto ok = detail::expect_value_start(reader); !ok) return ok;
  // The first letter only separates a boolean from other types; read_bool still has to accept the
  // whole word.
  if (reader.peek() != 't' && reader.peek() != 'f') return fail(reader.invalid_type(expected()));
  auto value = reader.read_bool();
  if (!value) return fail(value.error());
  out = *value;
  return {};
}

Result<void> Codec<bool>::read(const Value& value, bool& out) {
  const auto flag = value.if_bool();
  if (!flag) return fail(invalid_type_error(value, expected()));
  out = *flag;
  return {};
}

Result<void> Codec<Value>::read(TextReader& reader, Value& out) {
  auto value = reader.read_value();
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

Result<void> Codec<Value>::read(const Value& value, Value& out) {
  out = value;
  return {};
}

}  // namespace kelvra::json
