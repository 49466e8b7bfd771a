#include "support/file_write.hpp"

#include <fcntl.h>     // open, O_* flags
#include <sys/stat.h>  // stat, fchmod
#include <unistd.h>    // write, read, close, fsync, unlink

#include <cerrno>     // errno, EINTR, EEXIST
#include <cstdio>     // std::rename
#include <cstring>    // std::strerror
#include <random>     // std::random_device
#include <stdexcept>  // std::runtime_error

#include "support/message.hpp"

namespace zelvic {

namespace {

/// Closes the descriptor on scope exit unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now and reports the close result (errors of delayed writes show up here).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void fail_write(std::string_view what, const std::string& path, int err) {
  throw std::runtime_error(
      format_message("Failed to write {} ({}): {}", what, std::strerror(err), path));
}

/// Writes every byte, retrying short writes and interruptions; returns 0 or the errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string directory_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void write_directly(const std::string& path, std::string_view bytes, std::string_view what) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    throw std::runtime_error(format_message("Failed to open {} for writing: {}", what, path));
  }
  if (int err = write_all(fd.get(), bytes)) fail_write(what, path, err);
  if (fd.close() != 0) fail_write(what, path, errno);
}

}  // namespace

void write_file_replacing(const std::string& path, std::string_view bytes,
                          std::string_view what) {
  struct stat target {};
  bool exists = ::stat(path.c_str(), &target) == 0;
  if (exists && !S_ISREG(target.st_mode)) {
    write_directly(path, bytes, what);
    return;
  }

  // A hidden sibling in the same directory, so the final rename stays on one filesystem.
  std::string prefix = directory_of(path) + "/." + base_name_of(path) + ".tmp-";
  std::random_device entropy;
  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    temp = prefix + std::to_string(entropy());
    // Mode 0666 lets the umask decide the permissions of a new file, as a plain open would.
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  FileDescriptor fd(raw_fd);
  if (!fd.valid()) {
    throw std::runtime_error(format_message("Failed to open {} for writing: {}", what, path));
  }

  int err = write_all(fd.get(), bytes);
  if (!err && exists && ::fchmod(fd.get(), target.st_mode & 07777) != 0) err = errno;
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  if (fd.close() != 0 && !err) err = errno;
  if (!err && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    fail_write(what, path, err);
  }
}

std::string read_whole_file(const std::string& path, std::string_view what) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw std::runtime_error(format_message("Failed to open {}: {}", what, path));
  }
  std::string content;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    content.reserve(static_cast<size_t>(info.st_size));
  }
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(
          format_message("Failed to read {} ({}): {}", what, std::strerror(errno), path));
    }
    content.append(chunk, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace zelvic
