// Saving a profile when the world misbehaves: the process killed halfway through a save, a
// filesystem that fills up, one that is read-only. Whatever happens, the file that was there
// before stays whole, and a save that returns reports the failure by name and path.
// (A missing directory, /dev/full and a read-only directory for non-root users are covered
// for the underlying writer in the support tests.)

#include <fcntl.h>  // open, O_*
#include <gtest/gtest.h>
#include <sched.h>         // unshare, CLONE_NEWNS
#include <signal.h>        // kill, sigaction, SIGKILL, SIGXFSZ
#include <sys/mount.h>     // mount, MS_*
#include <sys/resource.h>  // setrlimit, RLIMIT_FSIZE
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, getpid, geteuid, write, close, _exit

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/expect_throw.hpp"
#include "common/temp_dir.hpp"
#include "profile/router_profile.hpp"

namespace zelvic {
namespace {

using testing::read_file;
using testing::TempDir;

/// A valid float32 profile with a rows × cols centre matrix; `seed` makes profiles differ.
RouterProfile profile_of(std::int64_t rows, std::int64_t cols, float seed) {
  RouterProfile profile;
  profile.metadata.n_clusters = static_cast<std::int32_t>(rows);
  profile.metadata.embedding_model = "e";
  RowMatrix<float> centres(rows, cols);
  for (std::size_t i = 0; i < centres.size(); ++i) {
    centres.data[i] = seed + static_cast<float>(i % 1000) / 8;
  }
  profile.cluster_centers = std::move(centres);
  profile.models = {{"p/m", "p", "m", std::vector<float>(static_cast<std::size_t>(rows), 0.5f),
                     1.0f, 2.0f}};
  return profile;
}

/// One way of saving and loading, with the name its messages give the file.
struct Format {
  const char* name;
  std::function<void(const RouterProfile&, const std::string&)> save;
  std::function<RouterProfile(const std::string&)> load;
  const char* what;
};

const Format formats[] = {
    {"json", [](const RouterProfile& p, const std::string& path) { p.to_json(path); },
     RouterProfile::from_json, "profile file"},
    {"msgpack", [](const RouterProfile& p, const std::string& path) { p.to_binary(path); },
     RouterProfile::from_binary, "binary profile file"},
};

/// Names in `dir` that do not start with a dot (the writer's temporaries are hidden).
std::set<std::string> visible_entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.front() != '.') names.insert(name);
  }
  return names;
}

/// The hidden temporary siblings of `target` in `dir`.
std::set<std::filesystem::path> temporaries(const std::filesystem::path& dir,
                                            const std::string& target) {
  const std::string prefix = "." + target + ".tmp-";
  std::set<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.insert(entry.path());
  }
  return found;
}

/// Makes this process die by SIGKILL at the first write that would take a file past `bytes`:
/// the file size limit raises SIGXFSZ there, and its handler raises SIGKILL. The process
/// stops mid-write as a kill from outside would find it, at a point no timing decides.
void die_at_file_size(std::uintmax_t bytes) {
  struct sigaction action {};
  action.sa_handler = [](int) { ::kill(::getpid(), SIGKILL); };
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
  sigset_t xfsz;
  ::sigemptyset(&xfsz);
  ::sigaddset(&xfsz, SIGXFSZ);
  ::sigprocmask(SIG_UNBLOCK, &xfsz, nullptr);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(SaveFaults, ProcessKilledMidSaveLeavesThePreviousFileWhole) {
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    TempDir dir;
    const std::string path = dir.file("profile");
    const RouterProfile previous = profile_of(2, 3, 0.25f);
    const RouterProfile large = profile_of(64, 1024, 1.0f);
    format.save(large, path);
    const std::uintmax_t large_size = std::filesystem::file_size(path);

    // The child dies before its first byte, after one, halfway and one byte short of the end.
    for (const std::uintmax_t cut :
         {std::uintmax_t{0}, std::uintmax_t{1}, large_size / 2, large_size - 1}) {
      SCOPED_TRACE(cut);
      format.save(previous, path);
      const std::string previous_bytes = read_file(path);
      const auto before = temporaries(dir.path(), "profile");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0) << std::strerror(errno);
      if (child == 0) {
        die_at_file_size(cut);
        try {
          format.save(large, path);
        } catch (...) {
          ::_exit(1);
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
      EXPECT_EQ(read_file(path), previous_bytes);
      EXPECT_EQ(format.load(path), previous);

      // The child was killed writing its temporary file: that file holds what it got out.
      std::vector<std::filesystem::path> left;
      for (const auto& temp : temporaries(dir.path(), "profile")) {
        if (!before.contains(temp)) left.push_back(temp);
      }
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(std::filesystem::file_size(left[0]), cut);
    }

    // The dead children's temporary files are hidden and in nobody's way: the next save works.
    format.save(large, path);
    EXPECT_EQ(format.load(path), large);
    EXPECT_EQ(visible_entries(dir.path()), std::set<std::string>{"profile"});
  }
}

/// Writes `text` to a file of /proc; true when it was all written.
bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

/// Moves this process into a mount namespace of its own. Root creates one directly; another
/// user first creates a user namespace in which it is root (where the kernel lets unprivileged
/// users do so), which lets it mount a tmpfs there too. Returns an empty string or the reason.
std::string enter_private_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("no user namespace: ") + std::strerror(errno);
    }
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return std::string("cannot map this user to root: ") + std::strerror(errno);
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  return {};
}

/// Runs `body` in a child process with a private mount namespace, so that it can mount a
/// filesystem of its own at `dir`; returns what the child wrote to `report`, or "skip: ..."
/// when this process may not create a mount namespace.
std::string in_private_mount_namespace(const std::function<void(std::string& report)>& body) {
  return testing::report_from_child([&](std::string& report) {
    if (const std::string failure = enter_private_mount_namespace(); !failure.empty()) {
      report = "skip: no private mount namespace: " + failure;
      return;
    }
    body(report);
  });
}

TEST(SaveFaults, FullAndReadOnlyFilesystemsKeepThePreviousFile) {
  TempDir dir;
  const std::string mount_point = dir.path().string();
  // The child reports what went wrong, if anything, then the names left in the directory.
  const std::string report = in_private_mount_namespace([&](std::string& out) {
    // 256 KiB: room for a small profile, not for a megabyte of centres.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
      out = std::string("skip: cannot mount tmpfs: ") + std::strerror(errno);
      return;
    }
    const RouterProfile previous = profile_of(2, 3, 0.25f);
    const RouterProfile large = profile_of(256, 1024, 1.0f);
    const auto expect_failed_save = [&](const Format& format, const RouterProfile& profile,
                                        const std::string& message) {
      const std::string path = mount_point + "/" + format.name;
      const std::string previous_bytes = read_file(path);
      const ::testing::AssertionResult failed = testing::throws<std::runtime_error>(
          [&] { format.save(profile, path); }, message + path);
      if (!failed) out += std::string(format.name) + ": " + failed.message() + "\n";
      if (read_file(path) != previous_bytes) out += std::string(format.name) + " DAMAGED\n";
    };
    for (const Format& format : formats) {
      format.save(previous, mount_point + "/" + format.name);
      expect_failed_save(format, large,
                         std::string("Failed to write ") + format.what +
                             " (No space left on device): ");
    }
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256k") != 0) {
      out += std::string("cannot remount read-only: ") + std::strerror(errno);
      return;
    }
    for (const Format& format : formats) {
      expect_failed_save(format, previous,
                         std::string("Failed to open ") + format.what + " for writing: ");
    }
    // Failed saves remove their temporaries; only the two saved files remain.
    for (const auto& entry : std::filesystem::directory_iterator(mount_point)) {
      out += entry.path().filename().string() + " ";
    }
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  // Directory order is the filesystem's; both names must be there and nothing else.
  EXPECT_TRUE(report == "json msgpack " || report == "msgpack json ") << report;
}

}  // namespace
}  // namespace zelvic
