#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text a failed call gave, or "succeeded".
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "succeeded" : error_to_string(result.error());
}

using testing::system_error_text;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_temp_folder("kelvra-files-");
    ASSERT_TRUE(made) << error_to_string(made.error());
    dir_ = *made;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, TemporaryFoldersAreFreshAndNamedByThePrefix) {
  std::set<fs::path> seen{dir_};
  for (int i = 0; i < 5; ++i) {
    auto made = make_temp_folder("kelvra-files-");
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_EQ(made->parent_path(), temp_dir());
    EXPECT_TRUE(path_text(made->filename()).starts_with("kelvra-files-"));
    EXPECT_TRUE(seen.insert(*made).second);
    fs::remove_all(*made);
  }
}

TEST_F(FilesTest, WrittenBytesReadBackWholeAndAtOffsets) {
  const fs::path path = dir_ / path_from_text("caf\xC3\xA9.bin");
  EXPECT_EQ(path_text(path.filename()), "caf\xC3\xA9.bin");
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  {
    auto file = create_for_writing(path);
    ASSERT_TRUE(file) << error_to_string(file.error());
    ASSERT_TRUE(file->write_all(bytes));
    ASSERT_TRUE(file->flush_to_disk());
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(read_all(path).size(), bytes.size());
  EXPECT_TRUE(read_all(path) == bytes);

  auto file = open_for_reading(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), Result<std::uint64_t>(bytes.size()));
  std::uint8_t piece[4];
  ASSERT_EQ(file->read_at(99998, piece), Result<std::size_t>(2));
  EXPECT_EQ(piece[0], static_cast<std::uint8_t>(bytes[99998]));
  EXPECT_EQ(file->read_at(100000, piece), Result<std::size_t>(0));
  std::string whole;
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = file->read(buffer);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    whole.append(reinterpret_cast<const char*>(buffer), *got);
  }
  EXPECT_EQ(whole.size(), bytes.size()) << "the read at an offset left the position";
  EXPECT_TRUE(whole == bytes);
}

TEST_F(FilesTest, CreatingEmptiesAnOldFileAndReplacingSwapsItWhole) {
  const fs::path target = dir_ / "settings.json";
  const fs::path temp = dir_ / "settings.tmp";
  std::ofstream(target) << "old contents, longer than the new";
  {
    auto file = create_for_writing(temp);
    ASSERT_TRUE(file && file->write_all("old"));
  }
  {
    auto file = create_for_writing(temp);
    ASSERT_TRUE(file && file->write_all("new"));
  }
  EXPECT_EQ(read_all(temp), "new");
  ASSERT_TRUE(replace_file(temp, target));
  EXPECT_EQ(read_all(target), "new");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(error_of(replace_file(temp, target)),
            system_error_text("No such file or directory (os error 2)", 2));
}

TEST_F(FilesTest, CopiesReplaceTheFileThere) {
  std::ofstream(dir_ / "new") << "new";
  std::ofstream(dir_ / "old") << "old contents";
  ASSERT_TRUE(copy_over(dir_ / "new", dir_ / "old"));
  EXPECT_EQ(read_all(dir_ / "old"), "new");
  ASSERT_TRUE(copy_over(dir_ / "new", dir_ / "fresh"));
  EXPECT_EQ(read_all(dir_ / "fresh"), "new");
  EXPECT_EQ(read_all(dir_ / "new"), "new");
  EXPECT_EQ(error_of(copy_over(dir_ / "missing", dir_ / "old")),
            system_error_text("No such file or directory (os error 2)", 2));
  EXPECT_EQ(read_all(dir_ / "old"), "new");
}

TEST_F(FilesTest, FoldersAndMissingFilesAreRefused) {
  EXPECT_EQ(error_of(open_for_reading(dir_)),
            system_error_text("Is a directory (os error 21)", 267));
  EXPECT_EQ(error_of(open_for_reading(dir_ / "missing")),
            system_error_text("No such file or directory (os error 2)", 2));
  EXPECT_EQ(error_of(create_for_writing(dir_ / "missing" / "file")),
            system_error_text("No such file or directory (os error 2)", 3));
}

TEST_F(FilesTest, WithoutFollowingALinkInThePlaceIsRefused) {
  const fs::path real = dir_ / "real";
  std::ofstream(real) << "keep";
  std::error_code linked;
  fs::create_symlink(real, dir_ / "link", linked);
  if (linked) GTEST_SKIP() << "no links here: " << linked.message();
  EXPECT_EQ(error_of(create_for_writing(dir_ / "link", false)),
            system_error_text("Too many levels of symbolic links (os error 40)", 1920));
  EXPECT_EQ(read_all(real), "keep");
  ASSERT_TRUE(create_for_writing(dir_ / "link", true));
  EXPECT_EQ(read_all(real), "");
}

TEST_F(FilesTest, ARealPathResolvesWhatExistsAndKeepsTheRest) {
  const fs::path real = real_path(dir_);
  EXPECT_TRUE(fs::is_directory(real));
  EXPECT_EQ(real_path(dir_ / "a" / ".." / "b" / "missing"), real / "b" / "missing");
  fs::create_directory(dir_ / "folder");
  std::error_code linked;
  fs::create_directory_symlink(dir_ / "folder", dir_ / "link", linked);
  if (linked) GTEST_SKIP() << "no links here: " << linked.message();
  EXPECT_EQ(real_path(dir_ / "link"), real / "folder");
  EXPECT_EQ(real_path(dir_ / "link" / "not" / "yet"), real / "folder" / "not" / "yet");
}

TEST(RandomTest, FillsEveryByte) {
  std::uint8_t a[64] = {};
  std::uint8_t b[64] = {};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));
  EXPECT_NE(std::string(a, a + 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace kelvra::platform
