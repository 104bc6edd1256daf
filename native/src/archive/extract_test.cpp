#include "archive/extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "archive/zip_builder.h"

namespace kelvra::archive {
namespace {

using testing::build_zip;
using testing::Kind;
using testing::list_tree;
using testing::read_bytes;
using testing::TempFolder;
using testing::TestEntry;
using testing::write_bytes;

using Tree = std::vector<std::string>;

TestEntry file(std::string name, std::string data) {
  return {.name = std::move(name), .data = std::move(data), .method = 8};
}
TestEntry folder(std::string name) { return {.name = std::move(name), .kind = Kind::directory}; }
TestEntry link(std::string name, std::string text) {
  return {.name = std::move(name), .data = std::move(text), .kind = Kind::symlink};
}

// A sandbox with the extraction folder two levels down and a folder beside
// it that hostile archives aim at; everything outside "a/b/out" must stay
// exactly as it was.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(tmp_.path() / "a" / "b");
    fs::create_directories(tmp_.path() / "outside");
    write_bytes(tmp_.path() / "outside" / "keep.txt", "keep");
  }
  fs::path archive() const { return tmp_.path() / "a" / "archive.zip"; }
  fs::path out() const { return tmp_.path() / "a" / "b" / "out"; }
  fs::path root() const { return tmp_.path(); }

  Result<void> extract(const std::vector<TestEntry>& entries) {
    write_bytes(archive(), build_zip(entries));
    return extract_all(archive(), out());
  }

  // What lies outside the extraction folder.
  Tree outside() const {
    Tree all = list_tree(tmp_.path());
    Tree rest;
    for (const std::string& item : all) {
      if (item == "a/b/out/" || !item.starts_with("a/b/out/")) rest.push_back(item);
    }
    return rest;
  }
  static Tree untouched() {
    return {"a/", "a/archive.zip", "a/b/", "a/b/out/", "outside/", "outside/keep.txt"};
  }

 private:
  TempFolder tmp_;
};

TEST(Extract, WritesFoldersFilesAndLinksInOrder) {
  Sandbox box;
  const std::string big = testing::sample_text(300'000, 11);
  auto done = box.extract({
      folder("Pack 1.2/"),
      folder("Pack 1.2/empty/"),
      file("Pack 1.2/Macros/intro.setting", "macro"),
      file("Pack 1.2/LUTs/film.cube", big),
      {.name = "Pack 1.2/tool.sh", .data = "#!/bin/sh\n", .mode = 04755},
      link("Pack 1.2/Current", "LUTs"),
      link("Pack 1.2/Macros/look.cube", "../LUTs/./film.cube"),
      link("top", "Pack 1.2/Macros/intro.setting"),
      file("win\\style\\name.txt", "backslashes"),
      file("dup.txt", "first version, longer"),
      file("dup.txt", "second"),
  });
  ASSERT_TRUE(done) << error_to_string(done.error());
  EXPECT_EQ(list_tree(box.out()), (Tree{
                                      "Pack 1.2/",
                                      "Pack 1.2/Current -> LUTs",
                                      "Pack 1.2/LUTs/",
                                      "Pack 1.2/LUTs/film.cube",
                                      "Pack 1.2/Macros/",
                                      "Pack 1.2/Macros/intro.setting",
                                      "Pack 1.2/Macros/look.cube -> ../LUTs/film.cube",
                                      "Pack 1.2/empty/",
                                      "Pack 1.2/tool.sh",
                                      "dup.txt",
                                      "top -> Pack 1.2/Macros/intro.setting",
                                      "win/",
                                      "win/style/",
                                      "win/style/name.txt",
                                  }));
  EXPECT_TRUE(read_bytes(box.out() / "Pack 1.2/Macros/look.cube") == big);
  EXPECT_EQ(read_bytes(box.out() / "top"), "macro");
  EXPECT_EQ(read_bytes(box.out() / "dup.txt"), "second");
  // The execute bits survive; setuid does not.
  EXPECT_EQ(fs::status(box.out() / "Pack 1.2/tool.sh").permissions() & fs::perms::mask,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(box.outside(), Sandbox::untouched());
}

struct Hostile {
  const char* label;
  std::vector<TestEntry> entries;
  std::string error;
};

std::vector<Hostile> hostile_cases(const Sandbox& box) {
  const std::string outside = (box.root() / "outside").string();
  std::vector<TestEntry> chain{file("target.txt", "t"), link("l1", "target.txt")};
  for (int i = 2; i <= 6; ++i)
    chain.push_back(link(fmt::format("l{}", i), fmt::format("l{}", i - 1)));
  const std::string invalid(k_invalid_file_path);
  const std::string unsafe(k_unsafe_link);
  return {
      {"parent", {file("../evil.txt", "x")}, invalid},
      {"parent after a folder", {file("ok/../../evil.txt", "x")}, invalid},
      {"deep parent", {file("../../../outside/evil.txt", "x")}, invalid},
      {"absolute", {file(outside + "/evil.txt", "x")}, invalid},
      {"absolute with backslash", {file("\\outside\\evil.txt", "x")}, invalid},
      {"drive", {file("C:/evil.txt", "x")}, invalid},
      {"drive relative", {file("c:evil.txt", "x")}, invalid},
      {"NUL", {file(std::string("ok.txt\0/../../evil.txt", 23), "x")}, invalid},
      {"backslash traversal", {file("..\\..\\..\\outside\\evil.txt", "x")}, invalid},
      {"mixed separators", {file("sub\\..\\../evil.txt", "x")}, invalid},
      {"name not UTF-8", {{.name = "bad\xFF.txt", .flags = 0x0800}}, invalid},
      {"empty file name", {file(".", "x")}, invalid},
      {"link out", {link("escape", "../../../outside")}, unsafe},
      {"link out from a subfolder", {folder("d/"), link("d/escape", "../../outside")}, unsafe},
      {"absolute link", {link("escape", outside)}, unsafe},
      {"link to a drive", {link("escape", "C:\\Windows")}, unsafe},
      {"link out, then a file through it",
       {link("escape", "../../../outside"), file("escape/evil.txt", "x")},
       unsafe},
      {"link inside, then a file through it",
       {link("here", "."), file("here/evil.txt", "x")},
       unsafe},
      {"link inside, then a folder through it",
       {folder("real/"), link("alias", "real"), folder("alias/sub/")},
       unsafe},
      {"a file onto a link", {file("t.txt", "t"), link("l", "t.txt"), file("l", "x")}, unsafe},
      {"a link onto a link", {link("l", "a"), link("l", "b")}, unsafe},
      {"through a link back up",
       {link("up", "."), folder("d/"), link("d/x", "../up/../../outside")},
       unsafe},
      {"chain deeper than five", chain, std::string(k_link_too_deep)},
      {"link text not UTF-8", {link("l", "bad\xFF")}, std::string(k_invalid_link_text)},
      {"encrypted",
       {{.name = "secret.txt", .data = "x", .flags = 0x0001}},
       std::string(k_password_required)},
      {"unknown method",
       {{.name = "x.txt", .data = "x", .method = 6, .compressed = "x"}},
       std::string(k_unsupported_method)},
      {"bad crc",
       {{.name = "x.txt", .data = "hello", .method = 8, .crc = 7}},
       std::string(k_invalid_checksum)},
  };
}

TEST(Extract, RefusesHostileArchivesAndWritesNothingOutside) {
  const Sandbox probe;
  for (const Hostile& h : hostile_cases(probe)) {
    Sandbox box;
    // The cases name absolute paths inside their own sandbox.
    std::vector<TestEntry> entries = h.entries;
    for (TestEntry& e : entries) {
      const std::string from = probe.root().string();
      if (auto at = e.name.find(from); at != std::string::npos) {
        e.name.replace(at, from.size(), box.root().string());
      }
      if (auto at = e.data.find(from); at != std::string::npos) {
        e.data.replace(at, from.size(), box.root().string());
      }
    }
    auto done = box.extract(entries);
    ASSERT_FALSE(done) << h.label;
    EXPECT_EQ(error_to_string(done.error()), h.error) << h.label;
    EXPECT_EQ(box.outside(), Sandbox::untouched()) << h.label;
    EXPECT_EQ(read_bytes(box.root() / "outside" / "keep.txt"), "keep") << h.label;
  }
}

TEST(Extract, RemovesAFileWhoseDataFails) {
  Sandbox box;
  auto done = box.extract(
      {file("good.txt", "fine"), {.name = "bad.txt", .data = "hello", .method = 8, .crc = 7}});
  ASSERT_FALSE(done);
  EXPECT_EQ(list_tree(box.out()), Tree{"good.txt"});
}

TEST(Extract, FollowsLinkChainsOfFive) {
  Sandbox box;
  std::vector<TestEntry> entries{file("target.txt", "t"), link("l1", "target.txt")};
  for (int i = 2; i <= 5; ++i)
    entries.push_back(link(fmt::format("l{}", i), fmt::format("l{}", i - 1)));
  auto done = box.extract(entries);
  ASSERT_TRUE(done) << error_to_string(done.error());
  EXPECT_EQ(read_bytes(box.out() / "l5"), "t");
}

// ".." in a link's text is applied before links on disk are looked at, and
// the link is written in that form, so a later link cannot redirect it.
TEST(Extract, WritesLinksInTheirPlainForm) {
  Sandbox box;
  auto done = box.extract({folder("d/"), link("d/up", ".."), link("z", "d/up/../../x/y"),
                           link("x", "d"), link("w", "missing/../d")});
  ASSERT_TRUE(done) << error_to_string(done.error());
  EXPECT_EQ(list_tree(box.out()), (Tree{"d/", "d/up -> ..", "w -> d", "x -> d", "z -> x/y"}));
  EXPECT_EQ(box.outside(), Sandbox::untouched());
}

// The texts the launcher shows, from the same call the installer makes.
TEST(UnpackZip, NamesWhichStepFailed) {
  Sandbox box;
  write_bytes(box.root() / "not.zip", "plain text");
  write_bytes(box.root() / "hostile.zip", build_zip({file("../evil.txt", "x")}));
  write_bytes(box.root() / "good.zip", build_zip({file("a.txt", "x")}));
  const std::string whole = build_zip({file("first.txt", "1"), file("second.txt", "2")});
  write_bytes(box.root() / "truncated.zip", whole.substr(0, whole.size() - 30));
  write_bytes(box.root() / "cut-data.zip",
              build_zip({file("first.txt", "1"),
                         {.name = "second.txt", .data = "2", .compressed_size = 1'000'000}}));
  struct Case {
    const char* archive;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"missing.zip", "No such file or directory (os error 2)"},
      {"not.zip",
       "The download isn't a valid .zip: Could not find the end of the central directory"},
      {"hostile.zip", "Couldn't unpack the .zip: Invalid file path"},
      {"truncated.zip",
       "The download isn't a valid .zip: Could not find the end of the central directory"},
      {"cut-data.zip", "Couldn't unpack the .zip: An entry's data lies outside the file"},
      {"good.zip", ""},
  };
  for (const Case& c : cases) {
    auto done = unpack_zip(box.root() / c.archive, box.out());
    EXPECT_EQ(done ? std::string() : error_to_string(done.error()), c.error) << c.archive;
  }
  // The one good file of the cut archive stays, the broken one does not.
  EXPECT_EQ(list_tree(box.out()), (Tree{"a.txt", "first.txt"}));
  EXPECT_EQ(read_bytes(box.out() / "a.txt"), "x");
  EXPECT_EQ(box.outside(),
            (Tree{"a/", "a/b/", "a/b/out/", "cut-data.zip", "good.zip", "hostile.zip", "not.zip",
                  "outside/", "outside/keep.txt", "truncated.zip"}));
}

TEST(UnpackZip, ReportsAFolderThatCannotBeCreated) {
  Sandbox box;
  write_bytes(box.root() / "good.zip", build_zip({file("a.txt", "x")}));
  write_bytes(box.root() / "blocker", "a file where the folder should be");
  auto done = unpack_zip(box.root() / "good.zip", box.root() / "blocker" / "out");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "Couldn't unpack the .zip");
  EXPECT_TRUE(error_to_string(done.error()).ends_with("Not a directory (os error 20)"))
      << error_to_string(done.error());
}

// kelvra-extract prints what the launcher would show and exits with 1.
TEST(KelvraExtract, ExitsWithTheLauncherText) {
  const char* bin = std::getenv("KELVRA_BIN_DIR");
  if (bin == nullptr) GTEST_SKIP() << "KELVRA_BIN_DIR is not set (run through ctest)";
  Sandbox box;
  write_bytes(box.root() / "hostile.zip",
              build_zip({link("escape", "../../../outside"), file("escape/x", "x")}));
  write_bytes(box.root() / "good.zip", build_zip({file("dir/a.txt", "hello")}));
  const fs::path tool = fs::path(bin) / "kelvra-extract";
  const fs::path err = box.root() / "stderr.txt";
  const auto run = [&](const char* archive) {
    return std::system(fmt::format("'{}' '{}' '{}' 2>'{}'", tool.string(),
                                   (box.root() / archive).string(), box.out().string(),
                                   err.string())
                           .c_str());
  };
  int status = run("hostile.zip");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_bytes(err), "Couldn't unpack the .zip: Symlink is not inherently safe\n");
  status = run("good.zip");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_bytes(box.out() / "dir" / "a.txt"), "hello");
}

}  // namespace
}  // namespace kelvra::archive
