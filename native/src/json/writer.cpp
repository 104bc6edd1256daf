/*
 * Turns a value tree into JSON text by appending to one string. Both public writers start the same
 * recursive walk at depth 0 and differ only in the layout they pass, which decides the line
 * breaks, the indents and the space after a colon. Strings and object keys go through the same
 * quoting function, and members are written in stored order, repeated keys included.
 */
#include "json/writer.h"

#include <fmt/format.h>

#include "json/float_text.h"

namespace kelvra::json {

namespace {

// Dereferencing as_u64() and as_i64() relies on the kind just switched on; with another kind they
// could be empty.
void append_number(std::string& out, const Number& number) {
  switch (number.kind()) {
    case Number::Kind::unsigned_integer:
      out += fmt::format("{}", *number.as_u64());
      return;
    case Number::Kind::signed_integer:
      out += fmt::format("{}", *number.as_i64());
      return;
    case Number::Kind::floating:
      out += float_json_text(number.as_double());
      return;
  }
}

enum class Layout { compact, pretty };

void append_indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the line on which this value starts. Its children are indented at depth
// + 1 and its closing bracket returns to depth, so at depth 1 elements get four spaces and the
// bracket two.
void append_value(std::string& out, const Value& value, Layout layout, int depth) {
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += *value.if_bool() ? "true" : "false";
      return;
    case Type::number:
      append_number(out, *value.if_number());
      return;
    case Type::string:
      append_quoted(out, *value.if_string());
      return;
    case Type::array: {
      const Array& array = *value.if_array();
      out += '[';
      bool first = true;
      for (const Value& element : array) {
        if (!first) out += ',';
        first = false;
        if (layout == Layout::pretty) append_indent(out, depth + 1);
        append_value(out, element, layout, depth + 1);
      }
      // An empty array skips this break, which keeps it as "[]" on one line; the object branch
      // does the same.
      if (layout == Layout::pretty && !array.empty()) append_indent(out, depth);
      out += ']';
      return;
    }
    case Type::object: {
      const Object& object = *value.if_object();
      out += '{';
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out += ',';
        first = false;
        if (layout == Layout::pretty) append_indent(out, depth + 1);
        append_quoted(out, key);
        out += layout == Layout::pretty ? ": " : ":";
        append_value(out, member, layout, depth + 1);
      }
      if (layout == Layout::pretty && !object.empty()) append_indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative
        // there, pass the test and be escaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string write_compact(const Value& value) {
  std::string out;
  append_value(out, value, Layout::compact, 0);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  append_value(out, value, Layout::pretty, 0);
  return out;
}

}  // namespace kelvra::json
