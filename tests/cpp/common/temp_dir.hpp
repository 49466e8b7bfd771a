/// @brief TempDir: a fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>  // mkdtemp

#include <filesystem>  // std::filesystem
#include <fstream>     // std::ifstream, std::ofstream
#include <iterator>    // std::istreambuf_iterator
#include <stdexcept>   // std::runtime_error
#include <string>      // std::string

namespace zelvic::testing {

// Creates a unique directory under the system temporary path when constructed and deletes it, with
// everything inside, when destroyed, so each test gets its own space; file() builds paths inside
// it, and read_file and write_file move whole contents in binary mode.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvic-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, hence the writable buffer; a failure throws
    // before path_ is set.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Gives the owner full access to the top directory first, so remove_all can still clear it
    // after a test took those permissions away; errors are swallowed so the destructor never
    // throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace zelvic::testing
