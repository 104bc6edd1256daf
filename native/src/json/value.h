// The untyped JSON value.
//
// Objects keep their members in document order and keep repeated keys, so a
// record reader can still see that a key stood twice. Code that treats an
// object as a map (`Object::find`, `sorted`) lets the later member win.
//
// Numbers keep the class the reader gave them: a non-negative whole number is
// unsigned, a negative one signed, and everything else (a fraction, an
// exponent, -0, a whole number beyond the 64-bit ranges) floating point.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvra::json {

class Number {
 public:
  enum class Kind { unsigned_integer, signed_integer, floating };

  constexpr Number() = default;
  [[nodiscard]] static constexpr Number from_unsigned(std::uint64_t value) {
    Number number;
    number.kind_ = Kind::unsigned_integer;
    number.unsigned_ = value;
    return number;
  }
  // Non-negative values become unsigned, as the reader would have made them.
  [[nodiscard]] static constexpr Number from_signed(std::int64_t value) {
    if (value >= 0) return from_unsigned(static_cast<std::uint64_t>(value));
    Number number;
    number.kind_ = Kind::signed_integer;
    number.signed_ = value;
    return number;
  }
  [[nodiscard]] static constexpr Number from_double(double value) {
    Number number;
    number.kind_ = Kind::floating;
    number.double_ = value;
    return number;
  }

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] constexpr bool is_integer() const { return kind_ != Kind::floating; }

  // The value when it is a whole number that fits the type.
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  // Any number, converted (whole numbers beyond 2^53 lose precision).
  [[nodiscard]] double as_double() const;

  friend bool operator==(const Number& a, const Number& b);

 private:
  Kind kind_ = Kind::unsigned_integer;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double double_ = 0;
};

class Value;
using Member = std::pair<std::string, Value>;
using Array = std::vector<Value>;

// An object's members in document order; repeated keys are kept.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);

  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  // Defined below Value, which they need complete.
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] iterator begin();
  [[nodiscard]] iterator end();
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }

  // The value of the last member with this key, or null when there is none.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces the value of the last member with this key, else appends one.
  Object& set(std::string key, Value value);
  // Appends a member even when the key is already there.
  Object& append(std::string key, Value value);

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

enum class Type { null, boolean, number, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool value) : data_(value) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I value)
      : data_(std::is_signed_v<I> ? Number::from_signed(static_cast<std::int64_t>(value))
                                  : Number::from_unsigned(static_cast<std::uint64_t>(value))) {}
  Value(double value) : data_(Number::from_double(value)) {}
  Value(Number value) : data_(value) {}
  Value(std::string value) : data_(std::move(value)) {}
  Value(std::string_view value) : data_(std::string(value)) {}
  Value(const char* value) : data_(std::string(value)) {}
  Value(Array value) : data_(std::move(value)) {}
  Value(Object value) : data_(std::move(value)) {}

  [[nodiscard]] Type type() const { return static_cast<Type>(data_.index()); }
  [[nodiscard]] bool is_null() const { return type() == Type::null; }
  [[nodiscard]] bool is_bool() const { return type() == Type::boolean; }
  [[nodiscard]] bool is_number() const { return type() == Type::number; }
  [[nodiscard]] bool is_string() const { return type() == Type::string; }
  [[nodiscard]] bool is_array() const { return type() == Type::array; }
  [[nodiscard]] bool is_object() const { return type() == Type::object; }

  // Each accessor gives null (or none) when the value is of another type.
  [[nodiscard]] std::optional<bool> if_bool() const;
  [[nodiscard]] const Number* if_number() const { return std::get_if<Number>(&data_); }
  [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&data_); }
  [[nodiscard]] Array* if_array() { return std::get_if<Array>(&data_); }
  [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&data_); }
  [[nodiscard]] Object* if_object() { return std::get_if<Object>(&data_); }

  // Member lookup on an object (the last member with the key); null for
  // anything else or a missing key.
  [[nodiscard]] const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

inline bool Object::empty() const { return members_.empty(); }
inline std::size_t Object::size() const { return members_.size(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

// The value as a map-based reader holds it: in every object, repeated keys
// collapse to the later value and the members are sorted by ascending byte
// order of their keys.
[[nodiscard]] Value sorted(const Value& value);

// What a reader reports it found, in the failure texts:
// "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"text\"", "sequence" or "map".
[[nodiscard]] std::string describe_found(const Value& value);
[[nodiscard]] std::string describe_number(const Number& number);
[[nodiscard]] std::string describe_string(std::string_view text);

}  // namespace kelvra::json
