/// @brief report_from_child: runs a test body in a forked child (for limits, mounts or
/// namespaces the test process must not take on) and returns the report it wrote.
#pragma once

#include <sys/wait.h>  // waitpid
#include <unistd.h>    // fork, pipe, read, write, close, _exit

#include <exception>   // std::exception
#include <functional>  // std::function
#include <string>      // std::string

namespace zelvic::testing {

/// Runs `body` in a child process and returns what it appended to its report, or
/// "skip: ..." when no child can be started. Assertions do not cross the process boundary,
/// so the body says what it found in the report and the parent checks that text; an escaping
/// exception is reported as "unexpected: " and its message.
inline std::string report_from_child(const std::function<void(std::string& report)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "skip: no pipe";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "skip: no fork";
  }
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      body(report);
    } catch (const std::exception& e) {
      report += std::string("unexpected: ") + e.what();
    }
    for (std::size_t sent = 0; sent < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + sent, report.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return report;
}

}  // namespace zelvic::testing
