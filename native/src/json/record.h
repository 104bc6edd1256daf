// Records read from and written to JSON through one description each.
//
// A record type describes its keys once, in its key order, next to its
// definition:
//
//   constexpr auto describe(json::Tag<Stage>) {
//     return json::record<Stage>("Stage", json::required("id", &Stage::id),
//                                json::required("label", &Stage::label));
//   }
//
// and that description drives all three directions: the read from text
// (members in document order, failures "{message} at line {l} column {c}" at
// the point where the reader stopped, the first fault met wins, trailing text
// refused), the read from an untyped value (a command's argument object:
// members in ascending byte order of their keys, later repeats win, no
// position) and the writer (every key in key order, absent optionals null
// unless the field says to leave them out).
//
// Failure texts: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {found}, expected {what}", "invalid value: {found},
// expected {what}". Unknown keys are skipped (in text they must still be
// well-formed JSON).
//
// Supported member types: std::string, bool, std::int32_t, std::int64_t,
// std::uint32_t, std::uint64_t, std::optional<T>, std::vector<T>,
// json::Map<T> (std::map keyed by text; a repeated key keeps the later
// value), json::Value, and any described record.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace kelvra::json {

template <class T>
struct Tag {};

template <class T>
using Map = std::map<std::string, T, std::less<>>;

// Whether a missing key fails the read or leaves the member as the record's
// default-constructed value (an empty text, list or map, false, 0, none).
enum class Need { required, defaulted };
// How an absent optional member is written.
enum class WhenAbsent { write_null, leave_out };
// What a value that is not the member's type does: fail the read, or, for a
// key that the record only takes when it can, read as absent as though the
// key were skipped (a repeated key then reads as absent too).
enum class WhenOtherwise { fail, absent };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Need need;
  WhenAbsent when_absent;
  WhenOtherwise when_otherwise = WhenOtherwise::fail;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Need::required, WhenAbsent::write_null};
}

template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member) {
  return {key, member, Need::defaulted, WhenAbsent::write_null};
}

// An optional member whose key is left out of the written form when absent.
template <class C, class M>
constexpr Field<C, std::optional<M>> left_out_when_absent(std::string_view key,
                                                          std::optional<M> C::*member) {
  return {key, member, Need::defaulted, WhenAbsent::leave_out};
}

// An optional text that the record takes only when it is one: any other
// value (a number, a list, an object, a string that does not decode) or the
// key given twice reads as absent, while the value must still be well-formed
// JSON, as for a skipped key.
template <class C>
constexpr Field<C, std::optional<std::string>> text_when_given(
    std::string_view key, std::optional<std::string> C::*member) {
  return {key, member, Need::defaulted, WhenAbsent::write_null, WhenOtherwise::absent};
}

template <class C, class... F>
struct Description {
  std::string_view name;
  std::tuple<F...> fields;
};

template <class C, class... M>
constexpr Description<C, Field<C, M>...> record(std::string_view name, Field<C, M>... fields) {
  return {name, {fields...}};
}

template <class T>
concept Described = requires { describe(Tag<T>{}); };

// The failure texts, without position.
[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(std::string_view found, std::string_view expected);
[[nodiscard]] Error invalid_type_error(const Value& found, std::string_view expected);

// The members of an object as a map-based reader sees them: ascending byte
// order of the keys, a repeated key standing once with its later value.
[[nodiscard]] std::vector<const Member*> members_in_key_order(const Object& object);

template <class T>
struct Codec;

namespace detail {

// The checks of a whole-number member; on failure the text without position.
template <class I>
[[nodiscard]] std::optional<std::string> integer_fault(const Number& number, std::string_view name,
                                                       I& out) {
  if (!number.is_integer()) return invalid_type_text(describe_number(number), name);
  if (auto u = number.as_u64()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(*u);
      return std::nullopt;
    }
  } else {
    const std::int64_t s = *number.as_i64();
    if constexpr (std::is_signed_v<I>) {
      if (s >= std::numeric_limits<I>::min()) {
        out = static_cast<I>(s);
        return std::nullopt;
      }
    }
  }
  return invalid_value_text(describe_number(number), name);
}

[[nodiscard]] Result<void> expect_value_start(TextReader& reader);

template <class I, const char* Name>
struct IntegerCodec {
  static std::string expected() { return Name; }
  static Result<void> read(TextReader& reader, I& out) {
    if (auto ok = expect_value_start(reader); !ok) return ok;
    const char c = *reader.peek();
    if (c != '-' && (c < '0' || c > '9')) return fail(reader.invalid_type(Name));
    auto number = reader.read_number();
    if (!number) return fail(number.error());
    if (auto fault = integer_fault(*number, Name, out)) return fail(reader.error(*fault));
    return {};
  }
  static Result<void> read(const Value& value, I& out) {
    const Number* number = value.if_number();
    if (number == nullptr) return fail(invalid_type_error(value, Name));
    if (auto fault = integer_fault(*number, Name, out)) return fail(make_error(*fault));
    return {};
  }
  static Value write(I value) { return Value(value); }
};

// The type names that read errors give ("expected i32") are a fixed contract:
// the texts the page shows carry them as they stand.
inline constexpr char k_u32[] = "u32";
inline constexpr char k_u64[] = "u64";
inline constexpr char k_i32[] = "i32";
inline constexpr char k_i64[] = "i64";

template <class Tuple, class F>
constexpr void for_each_field(const Tuple& fields, F&& f) {
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (f(index++, field), ...);
      },
      fields);
}

template <class Tuple>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<Tuple>>;

template <class Tuple>
[[nodiscard]] std::optional<std::size_t> field_index(const Tuple& fields, std::string_view key) {
  std::optional<std::size_t> found;
  for_each_field(fields, [&](std::size_t index, const auto& field) {
    if (!found && field.key == key) found = index;
  });
  return found;
}

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static Result<void> read(TextReader& reader, std::string& out);
  static Result<void> read(const Value& value, std::string& out);
  static Value write(const std::string& value) { return Value(value); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static Result<void> read(TextReader& reader, bool& out);
  static Result<void> read(const Value& value, bool& out);
  static Value write(bool value) { return Value(value); }
};

template <>
struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t, detail::k_u32> {};
template <>
struct Codec<std::uint64_t> : detail::IntegerCodec<std::uint64_t, detail::k_u64> {};
template <>
struct Codec<std::int32_t> : detail::IntegerCodec<std::int32_t, detail::k_i32> {};
template <>
struct Codec<std::int64_t> : detail::IntegerCodec<std::int64_t, detail::k_i64> {};

template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Result<void> read(TextReader& reader, Value& out);
  static Result<void> read(const Value& value, Value& out);
  static Value write(const Value& value) { return value; }
};

// Null (or, in a record, a missing key) is none; anything else is read as T.
template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Result<void> read(TextReader& reader, std::optional<T>& out) {
    if (reader.peek_past_space() == 'n') {
      if (auto ok = reader.read_null(); !ok) return ok;
      out.reset();
      return {};
    }
    T value{};
    if (auto ok = Codec<T>::read(reader, value); !ok) return ok;
    out = std::move(value);
    return {};
  }
  static Result<void> read(const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto ok = Codec<T>::read(value, inner); !ok) return ok;
    out = std::move(inner);
    return {};
  }
  static Value write(const std::optional<T>& value) {
    return value ? Codec<T>::write(*value) : Value();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Result<void> read(TextReader& reader, std::vector<T>& out) {
    if (auto ok = detail::expect_value_start(reader); !ok) return ok;
    if (reader.peek() != '[') return fail(reader.invalid_type(expected()));
    if (auto ok = reader.open_array(); !ok) return ok;
    std::vector<T> list;
    for (bool first = true;; first = false) {
      auto more = reader.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      T element{};
      if (auto ok = Codec<T>::read(reader, element); !ok) return ok;
      list.push_back(std::move(element));
    }
    if (auto ok = reader.close_array(); !ok) return ok;
    out = std::move(list);
    return {};
  }
  static Result<void> read(const Value& value, std::vector<T>& out) {
    const Array* array = value.if_array();
    if (array == nullptr) return fail(invalid_type_error(value, expected()));
    std::vector<T> list;
    list.reserve(array->size());
    for (const Value& item : *array) {
      T element{};
      if (auto ok = Codec<T>::read(item, element); !ok) return ok;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  }
  static Value write(const std::vector<T>& value) {
    Array array;
    array.reserve(value.size());
    for (const T& element : value) array.push_back(Codec<T>::write(element));
    return array;
  }
};

template <class T>
struct Codec<Map<T>> {
  static std::string expected() { return "a map"; }
  static Result<void> read(TextReader& reader, Map<T>& out) {
    if (auto ok = detail::expect_value_start(reader); !ok) return ok;
    if (reader.peek() != '{') return fail(reader.invalid_type(expected()));
    if (auto ok = reader.open_object(); !ok) return ok;
    Map<T> map;
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      if (auto ok = reader.read_colon(); !ok) return ok;
      T element{};
      if (auto ok = Codec<T>::read(reader, element); !ok) return ok;
      map.insert_or_assign(std::move(**key), std::move(element));
    }
    if (auto ok = reader.close_object(); !ok) return ok;
    out = std::move(map);
    return {};
  }
  static Result<void> read(const Value& value, Map<T>& out) {
    const Object* object = value.if_object();
    if (object == nullptr) return fail(invalid_type_error(value, expected()));
    Map<T> map;
    for (const Member* member : members_in_key_order(*object)) {
      T element{};
      if (auto ok = Codec<T>::read(member->second, element); !ok) return ok;
      map.insert_or_assign(member->first, std::move(element));
    }
    out = std::move(map);
    return {};
  }
  static Value write(const Map<T>& value) {
    Object object;
    for (const auto& [key, element] : value) object.append(key, Codec<T>::write(element));
    return object;
  }
};

template <Described T>
struct Codec<T> {
  static constexpr auto description = describe(Tag<T>{});
  static constexpr std::size_t count = detail::field_count<decltype(description.fields)>;

  static std::string expected() { return "struct " + std::string(description.name); }

  static Result<void> read(TextReader& reader, T& out) {
    if (auto ok = detail::expect_value_start(reader); !ok) return ok;
    if (reader.peek() != '{') return fail(reader.invalid_type(expected()));
    if (auto ok = reader.open_object(); !ok) return ok;
    T value{};
    std::array<bool, count> seen{};
    std::optional<std::string> fault;
    for (bool first = true;; first = false) {
      auto key = reader.next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      const auto index = detail::field_index(description.fields, **key);
      const bool tolerant = index && tolerates(*index);
      if (index && seen[*index] && !tolerant) {
        fault = fmt::format("duplicate field `{}`", **key);
        break;
      }
      if (auto ok = reader.read_colon(); !ok) return ok;
      if (!index) {
        if (auto ok = reader.skip_value(); !ok) return ok;
        continue;
      }
      if (tolerant) {
        if (auto ok = read_tolerant(reader, value, *index, seen[*index]); !ok) return ok;
        seen[*index] = true;
        continue;
      }
      seen[*index] = true;
      if (auto ok = read_member(reader, value, *index); !ok) return ok;
    }
    if (!fault) fault = missing_field(seen);
    if (fault) {
      reader.settle_after_record_fault();
      return fail(reader.error(*fault));
    }
    if (auto ok = reader.close_object(); !ok) return ok;
    out = std::move(value);
    return {};
  }

  static Result<void> read(const Value& source, T& out) {
    const Object* object = source.if_object();
    if (object == nullptr) return fail(invalid_type_error(source, expected()));
    T value{};
    std::array<bool, count> seen{};
    for (const Member* member : members_in_key_order(*object)) {
      const auto index = detail::field_index(description.fields, member->first);
      if (!index) continue;
      seen[*index] = true;
      if (tolerates(*index)) {
        const bool repeated = std::count_if(object->begin(), object->end(), [&](const Member& m) {
                                return m.first == member->first;
                              }) > 1;
        take_if_text(repeated ? nullptr : member->second.if_string(), value, *index);
        continue;
      }
      if (auto ok = read_member(member->second, value, *index); !ok) return ok;
    }
    if (auto fault = missing_field(seen)) return fail(make_error(*fault));
    out = std::move(value);
    return {};
  }

  static Value write(const T& value) {
    Object object;
    detail::for_each_field(description.fields, [&](std::size_t, const auto& field) {
      const auto& member = value.*field.member;
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (detail::IsOptional<M>::value) {
        if (field.when_absent == WhenAbsent::leave_out && !member) return;
      }
      object.append(std::string(field.key), Codec<M>::write(member));
    });
    return object;
  }

 private:
  template <class Source>
  static Result<void> read_member(Source& source, T& value, std::size_t index) {
    Result<void> result;
    detail::for_each_field(description.fields, [&](std::size_t i, const auto& field) {
      if (i != index) return;
      auto& member = value.*field.member;
      using M = std::remove_cvref_t<decltype(member)>;
      result = Codec<M>::read(source, member);
    });
    return result;
  }

  static bool tolerates(std::size_t index) {
    bool tolerant = false;
    detail::for_each_field(description.fields, [&](std::size_t i, const auto& field) {
      if (i == index) tolerant = field.when_otherwise == WhenOtherwise::absent;
    });
    return tolerant;
  }

  // Sets a tolerant member to the text, or to absent when there is none.
  static void take_if_text(const std::string* text, T& value, std::size_t index) {
    detail::for_each_field(description.fields, [&](std::size_t i, const auto& field) {
      using M = std::remove_cvref_t<decltype(value.*field.member)>;
      if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        if (i != index) return;
        if (text != nullptr) {
          value.*field.member = *text;
        } else {
          (value.*field.member).reset();
        }
      }
    });
  }

  // A tolerant member's value: a string that decodes is taken, unless the
  // key stood before; anything else is stepped over as a skipped value.
  static Result<void> read_tolerant(TextReader& reader, T& value, std::size_t index,
                                    bool repeated) {
    if (reader.peek_past_space() == '"' && !repeated) {
      TextReader attempt = reader;
      if (auto text = attempt.read_string()) {
        reader = attempt;
        take_if_text(&*text, value, index);
        return {};
      }
    }
    take_if_text(nullptr, value, index);
    return reader.skip_value();
  }

  static std::optional<std::string> missing_field(const std::array<bool, count>& seen) {
    std::optional<std::string> fault;
    detail::for_each_field(description.fields, [&](std::size_t i, const auto& field) {
      if (!fault && field.need == Need::required && !seen[i]) {
        fault = fmt::format("missing field `{}`", field.key);
      }
    });
    return fault;
  }
};

// Reads a T from the reader's cursor (used for parts of a larger document).
template <class T>
[[nodiscard]] Result<T> read_text(TextReader& reader) {
  T value{};
  if (auto ok = Codec<T>::read(reader, value); !ok) return fail(ok.error());
  return value;
}

// Reads one whole JSON document as a T.
template <class T>
[[nodiscard]] Result<T> from_text(std::string_view text) {
  TextReader reader(text);
  auto value = read_text<T>(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return fail(end.error());
  return value;
}

// Reads a T from an untyped value; failures carry no position.
template <class T>
[[nodiscard]] Result<T> from_value(const Value& source) {
  T value{};
  if (auto ok = Codec<T>::read(source, value); !ok) return fail(ok.error());
  return value;
}

template <class T>
[[nodiscard]] Value to_value(const T& value) {
  return Codec<T>::write(value);
}

template <class T>
[[nodiscard]] std::string to_compact(const T& value) {
  return write_compact(to_value(value));
}

template <class T>
[[nodiscard]] std::string to_pretty(const T& value) {
  return write_pretty(to_value(value));
}

}  // namespace kelvra::json
