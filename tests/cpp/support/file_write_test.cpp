/*
 * Tests for writing a file by replacing it whole and for reading a file back whole. Each write
 * test checks the content and also what is left on disk: no stray entries, the old permission
 * bits, and an untouched previous file when the write fails. Failures must throw
 * std::runtime_error whose text names the given file description and the path.
 */
#include "support/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/expect_throw.hpp"
#include "common/temp_dir.hpp"

namespace zelvic {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Counts the entries directly in dir, so a temporary left beside the target shows up as an extra
// entry.
size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileReplacing, CreatesAndReplacesWithoutLeavingTemporaries) {
  TempDir dir;
  auto path = dir.file("p.json");
  write_file_replacing(path, "first", "profile file");
  EXPECT_EQ(read_file(path), "first");
  write_file_replacing(path, "second, longer", "profile file");
  EXPECT_EQ(read_file(path), "second, longer");
  write_file_replacing(path, "", "profile file");
  EXPECT_EQ(read_file(path), "");
  // After three replacements, including an empty one, only p.json may remain in the directory.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileReplacing, KeepsThePermissionsOfTheReplacedFile) {
  TempDir dir;
  auto path = dir.file("p.json");
  write_file(path, "old");
  // The mode is set explicitly so that a replacement created with default permissions would fail
  // the check below.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  write_file_replacing(path, "new", "profile file");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits from st_mode and keeps only the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(WriteFileReplacing, MissingDirectoryFailsWithTheOpenMessageAndCreatesNothing) {
  TempDir dir;
  auto path = dir.file("absent/p.msgpack");
  EXPECT_TRUE(testing::throws<std::runtime_error>(
      [&] { write_file_replacing(path, "x", "binary profile file"); },
      "Failed to open binary profile file for writing: " + path));
  // Zero means neither the file nor the absent subdirectory was created.
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(WriteFileReplacing, FullDeviceReportsTheFailure) {
  // Writes to /dev/full fail with ENOSPC; hosts without that device skip the test.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_TRUE(testing::throws<std::runtime_error>(
      [] { write_file_replacing("/dev/full", "data", "profile file"); },
      "Failed to write profile file (No space left on device): /dev/full"));
}

TEST(WriteFileReplacing, ReadOnlyDirectoryLeavesThePreviousFileIntact) {
  // Root bypasses directory permission checks, so the open below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  auto path = dir.file("p.json");
  write_file(path, "previous");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  // The file is still writable, yet opening must fail because the directory refuses new entries,
  // and the previous content must survive.
  EXPECT_TRUE(testing::throws<std::runtime_error>(
      [&] { write_file_replacing(path, "new", "profile file"); },
      "Failed to open profile file for writing: " + path));
  EXPECT_EQ(read_file(path), "previous");
}

TEST(ReadWholeFile, ReadsEverythingOrNamesThePath) {
  TempDir dir;
  auto path = dir.file("big.bin");
  std::string content(300000, '\0');
  // With i * 7 the bytes cycle through every value, and '\0' appears at every multiple of 256, so
  // a read that stopped at a zero byte or returned only part of the file would not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(path, content);
  EXPECT_EQ(read_whole_file(path, "profile file"), content);
  auto missing = dir.file("missing.json");
  EXPECT_TRUE(testing::throws<std::runtime_error>([&] { read_whole_file(missing, "profile file"); },
                                                  "Failed to open profile file: " + missing));
}

}  // namespace
}  // namespace zelvic
