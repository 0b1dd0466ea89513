#pragma once
// What a test reads of the desktop around the program: its database, the user's NSS store, the tray
// over D-Bus, the X screen, and the processes it runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace halvern::app_test {

using Row = std::vector<std::string>;
// Runs one statement on the SQLite file (read-only unless `write`); nullopt when it fails.
std::optional<std::vector<Row>> query(const std::filesystem::path& database, const std::string& sql, bool write = false);

// `certutil -L` of the NSS database: one nickname a line, empty when the database is missing.
std::vector<std::string> certificate_nicknames(const std::filesystem::path& nss_dir);

// Output of a command (stdout), and its exit status in `status`.
std::string run_command(const std::string& command, int* status = nullptr);

// The tray's bus name of a running program (its StatusNotifierItem), waiting for it to be owned.
std::optional<std::string> tray_bus_name(pid_t pid, std::chrono::milliseconds timeout);
bool tray_activate(const std::string& bus);
// Chooses the tray menu's item with this label, as a click on it does.
bool tray_menu_click(const std::string& bus, const std::string& label);

// Saves the whole X screen as a PNG under the build folder's app-screens/ and answers its path.
std::filesystem::path save_screenshot(const std::string& name);

// The direct children of a process (from /proc), and whether a process still exists.
std::vector<pid_t> child_pids(pid_t parent);
bool process_alive(pid_t pid);
// Waits for a process that is not our child to end (its pidfd turns readable).
bool wait_process_end(pid_t pid, std::chrono::milliseconds timeout);

// Counts top-level windows mapped on the screen from the moment it is made (X structure events).
class MappedWindowCounter {
 public:
  MappedWindowCounter();
  ~MappedWindowCounter();
  int count();

 private:
  _XDisplay* display_ = nullptr;
  int mapped_ = 0;
};

}  // namespace halvern::app_test
