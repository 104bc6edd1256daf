/*
 * Tests AppEntry through both of its input paths: catalog text read directly from a cursor, and a
 * command argument that is first parsed into an untyped value. The two paths accept the same
 * entries but report faults differently. Text faults come in document order with a line and
 * column, argument faults in ascending key order behind a prefix naming the command. Small helpers
 * build the JSON from a shared minimal entry, so most cases spell out only the part under test.
 */
#include "model/app_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"

namespace kelvra::model {
namespace {

// A fault in catalog text: the message, reported just after the first
// occurrence of `after` in the text (line 1).
struct TextFault {
  std::string text;
  std::string message;
  std::string after;
};

// Reads one entry, then calls finish() so that a fault after the entry fails the read too.
// finish() runs only on success; otherwise the entry's own error is returned unchanged.
Result<AppEntry> read_entry_text(std::string_view text) {
  json::TextReader reader(text);
  auto entry = read_app_entry(reader);
  if (entry) {
    if (auto end = reader.finish(); !end) return fail(end.error());
  }
  return entry;
}

// A syntax error in `args_text` returns the parser's error without the "invalid args" prefix,
// since parse_app_entry() is not reached. The parsed value is moved into the CallArgs.
Result<AppEntry> read_entry_arg(std::string_view command, std::string_view args_text) {
  auto args = json::parse(args_text);
  if (!args) return fail(args.error());
  return parse_app_entry(command, json::CallArgs(std::move(*args)));
}

// Holds just the four required keys and leaves the object open: callers add "}" themselves or go
// through entry_with(). It is 43 characters long, and the column expected in the last test depends
// on that.
const std::string k_base = R"({"id":"a","name":"n","stage":"s","kind":"k")";

// `more` must be one or more complete members without a leading comma, since the comma and the
// closing brace are added here.
std::string entry_with(std::string_view more) { return k_base + "," + std::string(more) + "}"; }

// A failed ASSERT leaves this function at once, so the cases after it in the table are not run.
void expect_text_faults(const std::vector<TextFault>& cases) {
  for (const TextFault& c : cases) {
    auto entry = read_entry_text(c.text);
    ASSERT_FALSE(entry) << c.text;
    // find() gives the first match, so `after` has to be unique up to the fault. The
    // duplicate-name cases use "k","name" because "name" alone would match the key inside k_base.
    const std::size_t at = c.text.find(c.after);
    ASSERT_NE(at, std::string::npos) << c.after;
    // A zero-based offset plus the length is the one-based column of the last matched character.
    // For "author":null the word null starts at offset 53 and has 4 characters, so column 57 is
    // expected.
    EXPECT_EQ(entry.error().message,
              c.message + " at line 1 column " + std::to_string(at + c.after.size()))
        << c.text;
  }
}

// Only the required keys are given, so the rest keep the values of a default-constructed AppEntry.
// Writing still emits them, as "", null, [] or {} by type, and that longer text must read back to
// the same entry.
TEST(AppEntry, MinimalEntryTakesDefaultsAndWritesEveryKey) {
  auto entry = read_entry_text(k_base + "}");
  ASSERT_TRUE(entry) << entry.error().message;
  AppEntry expected;
  expected.id = "a";
  expected.name = "n";
  expected.stage = "s";
  expected.kind = "k";
  EXPECT_EQ(*entry, expected);
  const std::string written = json::to_compact(*entry);
  EXPECT_EQ(written,
            R"({"id":"a","name":"n","author":"","stage":"s","status":null,"note":null,)"
            R"("tagline":"","accent":null,"platforms":[],"kind":"k","url":null,"repo":null,)"
            R"("requires":[],"components":[],"tagPrefix":null,"order":null,"detect":null})");
  EXPECT_EQ(read_entry_text(written).value(), expected);
  EXPECT_EQ(read_entry_text(json::to_pretty(*entry)).value(), expected);
  EXPECT_EQ(read_entry_arg("check_app", R"({"entry":)" + written + "}").value(), expected);
}

// Gives every AppEntry field a value other than its default, so a key lost or mixed up on the way
// out or in shows as an inequality. The two components share out the optional fields between them.
AppEntry full_entry() {
  AppEntry e;
  e.id = "grade";
  e.name = "Grade \"Pro\"";
  e.author = "Studio";
  e.stage = "color";
  e.status = "beta";
  e.note = "n\xc3\xa9";
  e.tagline = "t";
  e.accent = "#9B6BF2";
  e.platforms = {"windows", "mac"};
  e.kind = "installable";
  e.url = "https://example.test/";
  e.repo = "owner/name";
  e.requires_ = {"DaVinci Resolve"};
  Component files;
  files.id = "plugin";
  files.label = "Plug-in";
  files.type = "files";
  files.assets = {{"windows", "(?i)win\\.zip$"}, {"any", ".*"}};
  // One rule has no subdir and the other an empty one. These are different values, and a round
  // trip has to keep them apart.
  files.map = {MapRule{"Fuses", "resolve_fuses", std::nullopt}, MapRule{"LUT", "resolve_lut", ""}};
  Component installer;
  installer.id = "app";
  installer.label = "App";
  installer.type = "installer";
  installer.app_name = "App.app";
  installer.silent_args = {{"windows", "/S"}};
  installer.launch = {{"windows", {"%ProgramFiles%/App/app.exe", "~/App/app.exe"}}};
  installer.download = {{"windows", "setup\\.exe$"}};
  e.components = {files, installer};
  e.tag_prefix = "grade-v";
  // The lowest 32-bit value, built by subtraction because the literal 2147483648 does not fit a
  // 32-bit int.
  e.order = -2147483647 - 1;
  e.detect = Detect{{"resolve_fuses/Grade.fuse"}, "com.x", "Grade"};
  return e;
}

// Runs four combinations, compact and pretty text through the cursor reader and the argument
// reader, so the two readers are held to the same result.
TEST(AppEntry, EveryKeyReadsBackFromBothFormsWithBothReaders) {
  const AppEntry entry = full_entry();
  for (const std::string& text : {json::to_compact(entry), json::to_pretty(entry)}) {
    auto from_text = read_entry_text(text);
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, entry);
    auto from_arg = read_entry_arg("install_app", "{\"entry\":" + text + "}");
    ASSERT_TRUE(from_arg) << from_arg.error().message;
    EXPECT_EQ(*from_arg, entry);
  }
}

TEST(AppEntry, CatalogTextFaults) {
  // The rows also pin rules that are easy to break. Key names are case-sensitive, so "Name" leaves
  // `name` missing. A repeated key is reported before its value is looked at, hence "name":5 gives
  // a duplicate and not a type error. An unknown key is ignored, but its value must still be valid
  // JSON. With several required keys absent, the first in the record's description is named. An
  // explicit null fails for plain strings, lists and maps, though leaving out the key is accepted
  // for defaulted ones.
  expect_text_faults({
      {entry_with(R"("author":null)"), "invalid type: null, expected a string", "null"},
      {entry_with(R"("order":2147483648)"), "invalid value: integer `2147483648`, expected i32",
       "2147483648"},
      {entry_with(R"("order":1.0)"), "invalid type: floating point `1.0`, expected i32", "1.0"},
      {entry_with(R"("order":-0)"), "invalid type: floating point `-0.0`, expected i32", "-0"},
      {R"({"id":"a","Name":"n","stage":"s","kind":"k"})", "missing field `name`", "}"},
      {R"({"name":"n","stage":"s"})", "missing field `id`", "}"},
      {entry_with(R"("name":"n")"), "duplicate field `name`", R"("k","name")"},
      {entry_with(R"("name":5)"), "duplicate field `name`", R"("k","name")"},
      {entry_with(R"("status":null,"status":"beta")"), "duplicate field `status`",
       R"(null,"status")"},
      {entry_with(R"("extra":{"a":[1,}})"), "expected value", "[1,}"},
      {entry_with(R"("platforms":"windows")"),
       "invalid type: string \"windows\", expected a sequence", R"("windows")"},
      {entry_with(R"("requires":[null])"), "invalid type: null, expected a string", "null"},
      // Faults are met in document order.
      {entry_with(R"("order":"1","accent":2)"), "invalid type: string \"1\", expected i32",
       R"("1")"},
      {entry_with(R"("components":[{"id":"c","label":"l","type":"files","assets":{}},)"
                  R"({"id":"c","label":"l","type":"files","assets":{}},)"
                  R"({"id":"c","label":"l","assets":{}}])"),
       "missing field `type`", R"("label":"l","assets":{}})"},
      {entry_with(R"("components":[{"id":"c","label":"l","type":"files"}])"),
       "missing field `assets`", R"("files"})"},
      {entry_with(R"("components":[{"id":"c","type":"files"}])"), "missing field `label`",
       R"("files"})"},
      {entry_with(R"("components":[{"id":"c","id":"d"}])"), "duplicate field `id`", R"("c","id")"},
      {entry_with(R"("components":["c"])"), "invalid type: string \"c\", expected struct Component",
       R"("c")"},
      {entry_with(
           R"("components":[{"id":"c","label":"l","type":"t","assets":{},"silentArgs":null}])"),
       "invalid type: null, expected a map", "null"},
      {entry_with(R"("components":[{"id":"c","label":"l","type":"t","assets":{"windows":1}}])"),
       "invalid type: integer `1`, expected a string", ":1"},
      {entry_with(
           R"("components":[{"id":"c","label":"l","type":"t","assets":{},"launch":{"windows":"x.exe"}}])"),
       "invalid type: string \"x.exe\", expected a sequence", R"("x.exe")"},
      {entry_with(
           R"("components":[{"id":"c","label":"l","type":"t","assets":{},"launch":{"windows":[3]}}])"),
       "invalid type: integer `3`, expected a string", "[3"},
      {entry_with(R"("components":[{"id":"c","label":"l","type":"t","assets":{},"map":null}])"),
       "invalid type: null, expected a sequence", "null"},
      {entry_with(R"("components":[{"id":"c","label":"l","type":"t","assets":{},"map":["x"]}])"),
       "invalid type: string \"x\", expected struct MapRule", R"(["x")"},
      {entry_with(R"("components":[{"id":"c","label":"l","type":"t","assets":{},"map":[{}]}])"),
       "missing field `from`", "[{}"},
      {entry_with(
           R"("components":[{"id":"c","label":"l","type":"t","assets":{},"map":[{"from":"a"}]}])"),
       "missing field `to`", R"("a"})"},
      {entry_with(R"("detect":"x")"), "invalid type: string \"x\", expected struct Detect",
       R"("x")"},
      {entry_with(R"("detect":{"paths":null})"), "invalid type: null, expected a sequence", "null"},
      {"\"entry\"", "invalid type: string \"entry\", expected struct AppEntry", "\"entry\""},
  });
}

TEST(AppEntry, AcceptedValues) {
  // 2147483647 is the largest accepted order; the fault table above rejects the next number up.
  // Null is accepted here because these fields are optionals.
  auto top = read_entry_text(entry_with(R"("order":2147483647,"status":null,"detect":null)"));
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(top->order, 2147483647);
  EXPECT_EQ(top->status, std::nullopt);
  EXPECT_EQ(top->detect, std::nullopt);

  // Unknown keys are skipped however deeply their values nest.
  auto skipped = read_entry_text(entry_with(R"("x":{"deep":[{"a":null}]},"y":[1,2])"));
  ASSERT_TRUE(skipped) << skipped.error().message;

  // Repeated keys are an error in a record but not in a platform map, where the later value wins:
  // "windows" ends as "b". "Windows" is a separate key.
  auto component = read_entry_text(entry_with(
      R"("components":[{"id":"c","label":"l","type":"Files","assets":{"windows":"a","windows":"b","Windows":"c"},)"
      R"("appName":null,"map":[{"from":"f","to":"t","subdir":""}]}],"detect":{})"));
  ASSERT_TRUE(component) << component.error().message;
  const Component& c = component->components.at(0);
  EXPECT_EQ(c.assets, (PlatformMap<std::string>{{"windows", "b"}, {"Windows", "c"}}));
  EXPECT_EQ(c.type, "Files");
  EXPECT_EQ(c.app_name, std::nullopt);
  EXPECT_EQ(c.map.at(0).subdir, "");
  ASSERT_TRUE(component->detect);
  // An empty object gives a Detect that is present with its defaults, unlike null, which leaves
  // the optional empty.
  EXPECT_EQ(*component->detect, Detect{});
  const json::Value written = json::to_value(*component);
  EXPECT_EQ(json::write_compact(*written.find("detect")),
            R"({"paths":[],"macPkgId":null,"windowsName":null})");
  // Record keys follow the description's order, while map keys come out in byte order, so
  // "Windows" precedes "windows".
  EXPECT_EQ(
      json::write_compact(written.find("components")->if_array()->at(0)),
      R"({"id":"c","label":"l","type":"Files","assets":{"Windows":"c","windows":"b"},)"
      R"("appName":null,"silentArgs":{},"launch":{},"map":[{"from":"f","to":"t","subdir":""}],)"
      R"("download":{}})");
}

TEST(AppEntry, ArgumentFaults) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // An untyped value has no text position, so these messages end without a line and column. In the
  // open_app case "assets" is checked before "type" although "type" stands first in the text, so
  // the null is reported and not the 5.
  const Case cases[] = {
      {"install_app", "{}",
       "invalid args `entry` for command `install_app`: command install_app missing required key "
       "entry"},
      {"check_app", R"({"entry":null})",
       "invalid args `entry` for command `check_app`: invalid type: null, expected struct "
       "AppEntry"},
      // Keys are taken in ascending order: "accent" before "order".
      {"check_app", "{\"entry\":" + entry_with(R"("order":"1","accent":2)") + "}",
       "invalid args `entry` for command `check_app`: invalid type: integer `2`, expected a "
       "string"},
      {"open_app",
       "{\"entry\":" +
           entry_with(R"("components":[{"type":5,"assets":null,"id":"c","label":"l"}])") + "}",
       "invalid args `entry` for command `open_app`: invalid type: null, expected a map"},
      {"find_places", R"({"entry":{"id":"a","stage":"s"}})",
       "invalid args `entry` for command `find_places`: missing field `name`"},
  };
  for (const Case& c : cases) {
    auto entry = read_entry_arg(c.command, c.args);
    ASSERT_FALSE(entry) << c.args;
    EXPECT_EQ(error_to_string(entry.error()), c.error) << c.args;
  }
}

TEST(AppEntry, ListFailsOnTheFirstBadEntry) {
  const std::string good_text = "[" + k_base + "}," + k_base + "}]";
  // The second entry lacks three required keys, and `name` is the first of them in the
  // description.
  const std::string bad_text = "[" + k_base + R"(},{"id":"b"}])";
  json::TextReader good(good_text);
  auto list = read_app_entries(good);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u);
  json::TextReader bad(bad_text);
  auto failed = read_app_entries(bad);
  ASSERT_FALSE(failed);
  // The opening bracket, the 43 characters of k_base, "}" and "," fill 45 + 1 = 46 columns. The
  // ten characters of {"id":"b"} then end at column 56, where its closing brace shows that the
  // field is missing.
  EXPECT_EQ(failed.error().message, "missing field `name` at line 1 column 56");
}

}  // namespace
}  // namespace kelvra::model
