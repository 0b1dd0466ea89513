#pragma once
// A child process for the app tests: its stdout read line by line, waited on with a deadline.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace halvern::test {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env_overrides);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line that contains the text (lines before it are kept in lines()).
  std::optional<std::string> wait_for_line(const std::string& contains, std::chrono::milliseconds timeout);
  // The exit code, or nullopt when the process has not ended in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  const std::vector<std::string>& lines() const { return lines_; }
  std::string all_output();

 private:
  bool read_some(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::size_t scanned_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace halvern::test
