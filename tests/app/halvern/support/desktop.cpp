/*
 * Reads what a whole-program test observes outside the program: rows of its SQLite database,
 * certificate nicknames listed by certutil, the tray over gdbus, a root-window screenshot,
 * processes under /proc and windows mapped on the X screen. The shell helpers share run_command,
 * which collects a command's whole stdout and reduces its wait status to an exit code or -1, so
 * failures surface as a nonzero status. The tray calls need an order: tray_bus_name waits until
 * the name is owned, and tray_activate or tray_menu_click then take that name. MappedWindowCounter
 * keeps one X connection and a tally that grows each time count drains pending events.
 */
#include "desktop.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <algorithm>

namespace halvern::app_test {

namespace fs = std::filesystem;

std::optional<std::vector<Row>> query(const fs::path& database, const std::string& sql, bool write) {
  sqlite3* db = nullptr;
  const int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed on this
  // path too.
  if (sqlite3_open_v2(database.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  // Waits up to 10 s for a lock held by another connection instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  std::vector<Row> rows;
  sqlite3_stmt* statement = nullptr;
  // Only the first statement in `sql` is compiled, because the tail is not read; a prepare failure
  // skips the loop and yields nullopt.
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
  while (ok) {
    const int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      ok = false;
      break;
    }
    Row row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_text(statement, i);
      // Every column is read as text, so integers come back as decimal strings; SQL NULL becomes
      // the literal "<null>" to stay distinct from an empty string.
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<null>");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // A step error after some rows discards them all: the caller gets every row or nullopt.
  if (!ok) return std::nullopt;
  return rows;
}

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  // stderr is not captured unless the command redirects it into stdout, as the callers here do
  // with 2>&1.
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int rc = ::pclose(pipe);
  // A command ended by a signal reports -1, the same as a popen failure.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

namespace {
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s' and the
    // shell sees one word.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
}  // namespace

std::vector<std::string> certificate_nicknames(const fs::path& nss_dir) {
  std::vector<std::string> names;
  if (!fs::exists(nss_dir / "cert9.db")) return names;
  std::istringstream lines(run_command("certutil -L -d " + quoted("sql:" + nss_dir.string()) + " 2>/dev/null"));
  // The listing: two header lines, a blank one, then "nickname   trust,flags,here" per certificate.
  static const std::regex entry(R"(^(.*\S)\s+([a-zA-Z]*,[a-zA-Z]*,[a-zA-Z]*)\s*$)");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    // The header row also fits the pattern, so it is dropped by its text; a nickname may hold
    // spaces, as the first group runs to the last non-space before the trust column.
    if (std::regex_match(line, m, entry) && m[1] != "Certificate Nickname") names.push_back(m[1]);
  }
  return names;
}

std::optional<std::string> tray_bus_name(pid_t pid, std::chrono::milliseconds timeout) {
  // The program's first (and only) tray icon owns this name once its setup has built the tray.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
  // gdbus takes whole seconds, so the timeout is truncated and raised to at least 1 s: 2500 ms
  // waits 2 s, 300 ms waits 1 s.
  const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  int status = 0;
  // Only a zero exit status is taken as the name having appeared in time.
  run_command("gdbus wait --session --timeout " + std::to_string(seconds) + " " + name + " 2>&1", &status);
  if (status != 0) return std::nullopt;
  return name;
}

bool tray_activate(const std::string& bus) {
  // Success here is only the exit status of the D-Bus call, not any visible effect in the program.
  int status = 0;
  run_command("gdbus call --session --dest " + bus +
                  " --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0 2>&1",
              &status);
  return status == 0;
}

bool tray_menu_click(const std::string& bus, const std::string& label) {
  int status = 0;
  const std::string layout = run_command(
      "gdbus call --session --dest " + bus + " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'",
      &status);
  if (status != 0) return false;
  // Items appear as "<(ID, {... 'label': <'TEXT'> ...}, [])>".
  const std::regex item("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
  std::smatch m;
  if (!std::regex_search(layout, m, item)) return false;
  run_command("gdbus call --session --dest " + bus + " --object-path /MenuBar --method com.canonical.dbusmenu.Event " +
                  m[1].str() + " clicked '<int32 0>' 0 2>&1",
              &status);
  return status == 0;
}

fs::path save_screenshot(const std::string& name) {
  const fs::path folder = fs::path(HALVERN_BUILD_DIR) / "app-screens";
  fs::create_directories(folder);
  const fs::path shot = folder / (name + ".png");
  // The old file goes first so a failed capture cannot leave a stale image at this path.
  fs::remove(shot);
  int status = 0;
  run_command("import -window root " + quoted(shot.string()) + " 2>&1", &status);
  return status == 0 ? shot : fs::path();
}

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> pids;
  std::error_code ec;
  // With ec, a process that has already gone yields no children instead of throwing; each thread
  // keeps its own children list, so every task is read.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t pid;
    while (children >> pid) pids.push_back(pid);
  }
  return pids;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  if (text.empty()) return false;
  const auto close = text.rfind(')');
  // The state letter follows the last ')' and a space, since the command name may itself hold ')':
  // "42 (a) b) S ..." gives 'S'. A zombie counts as ended.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool wait_process_end(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd lets poll wait on a process that is not our child; if it cannot be opened, the /proc
  // check decides at once.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return !process_alive(pid);
  pollfd p{fd, POLLIN, 0};
  // The pidfd turns readable when the process ends; a timeout makes poll return 0, hence false.
  const bool ended = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(fd);
  return ended;
}

MappedWindowCounter::MappedWindowCounter() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  // Only map events of the root's direct children, the top-level windows, are selected; XSync
  // makes the selection take effect before the constructor returns, so later maps are not missed.
  XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
  XSync(display_, False);
}

MappedWindowCounter::~MappedWindowCounter() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

int MappedWindowCounter::count() {
  // -1 tells the caller there was no display to watch, distinct from a count of 0.
  if (display_ == nullptr) return -1;
  // XSync pulls every event the server already holds into the queue, so XPending sees maps that
  // happened before this call.
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    // Popups such as menus and tooltips set override_redirect and are not counted.
    if (e.type == MapNotify && e.xmap.event == DefaultRootWindow(display_) && !e.xmap.override_redirect) ++mapped_;
  }
  return mapped_;
}

}  // namespace halvern::app_test
