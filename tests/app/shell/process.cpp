/*
 * Runs a child with its standard output piped back, splits that output into lines and waits on it
 * with deadlines. read_some is the only reader of the pipe: it appends whole lines to lines_ and
 * keeps a partial tail in pending_. wait_for_line scans from scanned_, so each line matches at
 * most once. wait_exit drains the pipe to its end before reaping, and exit_code_ records a reaped
 * child so it is not waited on again.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace halvern::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env_overrides) {
  int fds[2];
  // If the pipe cannot be made, pid_ stays -1 and no child is started, so the destructor signals
  // nothing.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    for (const auto& [k, v] : env_overrides) {
      // An empty value removes the variable instead of setting it empty, as the tests do for the
      // XDG directories.
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGTERM);
    // SIGTERM first, then up to 5 s for the child to end before SIGKILL.
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
  // End of file or a read error closes the pipe; out_fd_ of -1 ends both wait loops.
  if (n <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::size_t nl;
  // Pending "ab\ncd" yields the line "ab" and keeps "cd" until its newline arrives.
  while ((nl = pending_.find('\n')) != std::string::npos) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return true;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& contains, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (; scanned_ < lines_.size(); ++scanned_) {
      if (lines_[scanned_].find(contains) != std::string::npos) return lines_[scanned_++];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    read_some(left);
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  // Drain the output while waiting: the end of the pipe is the event, the status follows it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    read_some(left);
  }
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal gives 128 plus its number, e.g. SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 10);  // the pipe closed already; the status is a moment away
  }
}

bool ChildProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::string ChildProcess::all_output() {
  std::string text;
  for (const auto& l : lines_) text += l + "\n";
  // An unfinished last line is included without a newline.
  return text + pending_;
}

}  // namespace halvern::test
