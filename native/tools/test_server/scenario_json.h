// Reading a scenario folder, and the few JSON conveniences the server's
// routes share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace kelvra::test_server {

struct ScenarioData {
  json::Value settings;                                      // server.json, an object
  std::map<std::string, std::vector<json::Value>> releases;  // "owner/repo" -> list order
  std::vector<json::Value> users;                            // users.json
};

// Reads server.json, users.json and every repos/OWNER/REPO/releases.json.
// Missing files are empty; a file that is not the JSON it should be fails
// with its path in the message.
[[nodiscard]] Result<ScenarioData> load_scenario(const std::filesystem::path& root);

// ---- Conveniences ----------------------------------------------------------------

inline json::Value obj(std::initializer_list<json::Member> members) {
  return json::Value(json::Object(members));
}
inline json::Value arr(std::initializer_list<json::Value> items) {
  return json::Value(json::Array(items));
}
inline void arr_push(json::Value& array, json::Value item) {
  if (auto* a = array.if_array()) a->push_back(std::move(item));
}
inline const json::Array& arr_items(const json::Value& array) {
  static const json::Array k_empty;
  const auto* a = array.if_array();
  return a != nullptr ? *a : k_empty;
}
inline json::Array& arr_items_mut(json::Value& array) {
  static json::Array scratch;
  auto* a = array.if_array();
  if (a != nullptr) return *a;
  scratch.clear();
  return scratch;
}
inline const json::Value* obj_find(const json::Value& object, std::string_view key) {
  return object.find(key);
}
inline json::Value* obj_find_mut(json::Value& object, std::string_view key) {
  auto* o = object.if_object();
  return o != nullptr ? o->find(key) : nullptr;
}
inline void obj_set(json::Value& object, std::string key, json::Value value) {
  if (auto* o = object.if_object()) o->set(std::move(key), std::move(value));
}
void obj_erase(json::Value& object, std::string_view key);

inline std::optional<std::string> str_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->if_string();
}
inline bool bool_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->if_bool().value_or(false);
}
inline std::optional<std::uint64_t> uint_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->if_number() == nullptr) return std::nullopt;
  return v->if_number()->as_u64();
}

}  // namespace kelvra::test_server
