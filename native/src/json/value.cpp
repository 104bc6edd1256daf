/*
 * Implements lookup, comparison, normalising and wording for untyped JSON values. Lookups scan an
 * object's member list from the back, which is how a repeated key resolves to its later value,
 * while equality compares the lists as they stand. sorted() rebuilds a value recursively without
 * the repeats. describe_found() picks the phrase for a value's type and hands numbers and strings
 * to their own helpers.
 */
#include "json/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "base/text.h"
#include "json/float_text.h"

namespace kelvra::json {

std::optional<std::uint64_t> Number::as_u64() const {
  if (kind_ == Kind::unsigned_integer) return unsigned_;
  return std::nullopt;
}

// An unsigned value converts only up to INT64_MAX: 9223372036854775807 is returned,
// 9223372036854775808 gives none. A floating point number gives none even when it is whole, such
// as 5.0.
std::optional<std::int64_t> Number::as_i64() const {
  if (kind_ == Kind::signed_integer) return signed_;
  if (kind_ == Kind::unsigned_integer && unsigned_ <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(unsigned_);
  }
  return std::nullopt;
}

double Number::as_double() const {
  switch (kind_) {
    case Kind::unsigned_integer:
      return static_cast<double>(unsigned_);
    case Kind::signed_integer:
      return static_cast<double>(signed_);
    case Kind::floating:
      break;
  }
  return double_;
}

// The kind counts, so 1 and 1.0 differ. Two doubles compare by the language's rules: 0.0 equals
// -0.0, and NaN does not equal itself.
bool operator==(const Number& a, const Number& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Number::Kind::unsigned_integer:
      return a.unsigned_ == b.unsigned_;
    case Number::Kind::signed_integer:
      return a.signed_ == b.signed_;
    case Number::Kind::floating:
      break;
  }
  return a.double_ == b.double_;
}

Object::Object(std::initializer_list<Member> members) : members_(members) {}

const Value* Object::find(std::string_view key) const {
  for (const auto& [name, value] : std::views::reverse(members_)) {
    if (name == key) return &value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Object& Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
  } else {
    // Growing the vector can move its members, so pointers from an earlier find() must not be used
    // after this.
    members_.emplace_back(std::move(key), std::move(value));
  }
  return *this;
}

Object& Object::append(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Order and repeats matter: {"a":1,"b":2} differs from {"b":2,"a":1}. Pass both sides through
// sorted() to compare them as maps.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// A stored false comes back as an optional that holds false, so testing the optional alone only
// tells whether this is a boolean.
std::optional<bool> Value::if_bool() const {
  if (const bool* value = std::get_if<bool>(&data_)) return *value;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* object = if_object();
  return object == nullptr ? nullptr : object->find(key);
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Value sorted(const Value& value) {
  if (const Array* array = value.if_array()) {
    Array out;
    out.reserve(array->size());
    for (const Value& element : *array) out.push_back(sorted(element));
    return out;
  }
  const Object* object = value.if_object();
  if (object == nullptr) return value;
  // Sorting pointers spares copying whole subtrees; they stay valid because the source object is
  // not changed here.
  std::vector<const Member*> members;
  members.reserve(object->size());
  for (const Member& member : *object) members.push_back(&member);
  // Stable, so among equal keys the later member stays last and wins below.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  Object out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Skips a member whose successor has the same key, which leaves the last of each run:
    // {"b":1,"a":2,"a":3} becomes {"a":3,"b":1}.
    if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
    out.append(members[i]->first, sorted(members[i]->second));
  }
  return out;
}

std::string describe_string(std::string_view text) { return debug_quoted(text); }

std::string describe_number(const Number& number) {
  switch (number.kind()) {
    case Number::Kind::unsigned_integer:
      return fmt::format("integer `{}`", *number.as_u64());
    case Number::Kind::signed_integer:
      return fmt::format("integer `{}`", *number.as_i64());
    case Number::Kind::floating:
      break;
  }
  return fmt::format("floating point `{}`", float_display_text(number.as_double()));
}

std::string describe_found(const Value& value) {
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Type::number:
      return describe_number(*value.if_number());
    case Type::string:
      return "string " + describe_string(*value.if_string());
    case Type::array:
      return "sequence";
    case Type::object:
      break;
  }
  return "map";
}

}  // namespace kelvra::json
