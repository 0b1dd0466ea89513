// halvern-startup-probe: starts one program on the current X display and reports, from the moment
// before it is spawned, when a marker line appears on its output and when its screen is drawn,
// then the memory of the program and its descendants (its WebKit web and network processes).
//
//   halvern-startup-probe --marker TEXT [--settle-ms N] [--timeout-ms N] [--screenshot FILE] -- PROGRAM ARGS...
//
// "Drawn" is the first sampled frame of the screen from which on every frame looks like the final,
// settled one (a blinking caret or a turning spinner is small enough to be ignored). The screen has
// settled once the marker has been seen and no frame has differed much from the one before for
// --settle-ms. Prints one line: "first_call_ms=… drawn_ms=… rss_kb=… pss_kb=… processes=…".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Passed to `posix_spawnp` so the program inherits this process's environment, including the
// DISPLAY it needs.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The defaults apply when a flag is absent: 1.5 s of stillness counts as settled, and the whole
// probe gives up after 30 s.
struct Options {
  std::string marker;
  int settle_ms = 1500;
  int timeout_ms = 30000;
  std::string screenshot;
  std::vector<std::string> command;
};

// A frame reduced to the mean grey level of 8 x 8 blocks: small enough to keep every frame.
constexpr int kBlock = 8;
// A block counts as changed past this many grey levels; a frame as different past this many blocks.
constexpr int kLevelTolerance = 8;
// A frame differs from the previous one only when more than 12 of its blocks changed. Smaller
// changes, like a caret, never reset the settle timer.
constexpr int kBlockTolerance = 12;

// One sampled screen. `at_ms` is measured from just before the spawn.
struct Frame {
  double at_ms;
  std::vector<std::uint8_t> blocks;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int usage() {
  std::fprintf(stderr,
               "usage: halvern-startup-probe --marker TEXT [--settle-ms N] [--timeout-ms N] [--screenshot FILE] "
               "-- PROGRAM ARGS...\n");
  return 2;
}

// Options come in flag–value pairs up to `--`, and everything after `--` is the command. A flag
// with no value following it, or an unknown flag, makes parsing fail. Both `--marker` and a
// command are required. A non-numeric value reads as 0 through `atoi`.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--marker") options.marker = argv[++i];
    else if (arg == "--settle-ms") options.settle_ms = std::atoi(argv[++i]);
    else if (arg == "--timeout-ms") options.timeout_ms = std::atoi(argv[++i]);
    else if (arg == "--screenshot") options.screenshot = argv[++i];
    else return std::nullopt;
  }
  for (; i < argc; ++i) options.command.emplace_back(argv[i]);
  if (options.marker.empty() || options.command.empty()) return std::nullopt;
  return options;
}

class ScreenSampler {
 public:
  // Opens the display named by DISPLAY. The root window's size is read once, so later frames
  // assume that size does not change.
  ScreenSampler() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    root_ = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root_, &attributes);
    width_ = attributes.width;
    height_ = attributes.height;
  }
  ~ScreenSampler() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ScreenSampler(const ScreenSampler&) = delete;
  ScreenSampler& operator=(const ScreenSampler&) = delete;

  bool ok() const { return display_ != nullptr; }

  // Returns one byte per full 8×8 block, and edge pixels that do not fill a block are dropped. For
  // example, 1920×1080 gives 240×135 = 32,400 blocks.
  std::vector<std::uint8_t> sample() const {
    const int columns = width_ / kBlock;
    const int rows = height_ / kBlock;
    std::vector<std::uint8_t> blocks(static_cast<std::size_t>(columns * rows), 0);
    XImage* image = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                              AllPlanes, ZPixmap);
    // If the image cannot be captured, an all-zero frame is returned. `uniform()` treats such a
    // frame as a screen with nothing drawn.
    if (image == nullptr) return blocks;
    for (int by = 0; by < rows; ++by) {
      for (int bx = 0; bx < columns; ++bx) {
        unsigned sum = 0;
        // Every other pixel of the block is plenty for a mean.
        for (int y = 0; y < kBlock; y += 2) {
          for (int x = 0; x < kBlock; x += 2) {
            const unsigned long pixel = XGetPixel(image, bx * kBlock + x, by * kBlock + y);
            // Approximates grey as 0.3 R + 0.6 G + 0.1 B, taking the pixel as 8-bit red, green and
            // blue in bits 23–16, 15–8 and 7–0.
            sum += ((pixel >> 16 & 0xff) * 3 + (pixel >> 8 & 0xff) * 6 + (pixel & 0xff)) / 10;
          }
        }
        // Sixteen samples per block (4×4). Dividing by 16 gives their mean; the largest possible
        // sum is 16 × 255 = 4080.
        blocks[static_cast<std::size_t>(by * columns + bx)] = static_cast<std::uint8_t>(sum / 16);
      }
    }
    XDestroyImage(image);
    return blocks;
  }

 private:
  Display* display_ = nullptr;
  Window root_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Counts the blocks whose grey level differs by more than 8. Only the positions both frames have
// are compared.
int differing_blocks(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int count = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (std::abs(int{a[i]} - int{b[i]}) > kLevelTolerance) ++count;
  }
  return count;
}

// True when every block is within 8 grey levels of the first block, as on a blank or single-colour
// screen.
bool uniform(const std::vector<std::uint8_t>& blocks) {
  for (auto b : blocks) {
    if (std::abs(int{b} - int{blocks.front()}) > kLevelTolerance) return false;
  }
  return true;
}

// Maps every process in /proc to its parent pid. A process that exits between listing and reading
// fails the `getline` and is skipped.
std::map<int, int> parents() {
  std::map<int, int> parent_of;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may hold spaces and parentheses: the fields after it follow the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping `)` and the space after it leaves the state letter and then the ppid, which are the
    // next two fields.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parent_of[std::stoi(name)] = ppid;
  }
  return parent_of;
}

// Repeats passes over the parent map until nothing is added. A child can come before its parent in
// pid order, so a single pass could miss it.
std::set<int> process_tree(int root) {
  const auto parent_of = parents();
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent_of) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// Finds the line starting with `field:` and parses the number after the colon, where `atol` skips
// the padding spaces. Returns 0 when the file or the field is missing.
long kb_field(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Memory {
  long rss_kb = 0;
  long pss_kb = 0;
  std::size_t processes = 0;
};

// Sums RSS and PSS over the program and all its descendants. A process that has already exited
// adds 0 kB but still counts.
Memory tree_memory(int root) {
  Memory memory;
  for (int pid : process_tree(root)) {
    const std::string base = "/proc/" + std::to_string(pid);
    memory.rss_kb += kb_field(base + "/status", "VmRSS");
    memory.pss_kb += kb_field(base + "/smaps_rollup", "Pss");
    ++memory.processes;
  }
  return memory;
}

// The tree is collected before any signal. Descendants are then signalled by pid as well as
// through the child's process group, which reaches only the members of that group. The child gets
// 5 s, checked every 20 ms, before everything is sent SIGKILL.
void stop(pid_t child) {
  const auto tree = process_tree(child);
  kill(-child, SIGTERM);
  for (int pid : tree) kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(-child, SIGKILL);
      for (int pid : tree) kill(pid, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    poll(nullptr, 0, 20);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) return usage();
  const Options& options = *parsed;
  ScreenSampler screen;
  if (!screen.ok()) {
    std::fprintf(stderr, "probe: no X display\n");
    return 1;
  }

  int out[2];
  // `O_CLOEXEC` keeps the pipe from leaking into the child beyond the two descriptors that `dup2`
  // installs as stdout and stderr.
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With pgroup 0, the child leads a new process group whose id is its own pid. That is why
  // `kill(-child, …)` in `stop` reaches the group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const auto& word : options.command) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);

  const auto started = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
  // Once the parent closes its write end, `read` returns 0 only after the program and every
  // descendant still holding the pipe have closed it.
  close(out[1]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    std::fprintf(stderr, "probe: cannot start %s: %s\n", args[0], std::strerror(spawned));
    return 1;
  }

  std::optional<double> marker_ms;
  std::vector<Frame> frames;
  double last_change_ms = 0;
  std::string pending;
  std::deque<std::string> recent;
  bool exited = false;
  bool output_open = true;

  // Each pass waits up to 8 ms for output, checks whether the program has ended, then samples one
  // frame. The sampling rate is therefore bounded by this wait plus the cost of the capture.
  while (true) {
    const double now_ms = ms_since(started);
    if (now_ms > options.timeout_ms) break;
    pollfd fd{out[0], POLLIN, 0};
    if (output_open && poll(&fd, 1, 8) > 0) {
      char buffer[4096];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) output_open = false;
      else pending.append(buffer, static_cast<std::size_t>(n));
      // Only complete lines are examined, and a partial line stays in `pending` until its newline
      // arrives. The marker time is taken from the first matching line, and the last 20 lines are
      // kept for the failure report.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!marker_ms && line.find(options.marker) != std::string::npos) marker_ms = ms_since(started);
        recent.push_back(std::move(line));
        if (recent.size() > 20) recent.pop_front();
      }
    } else if (!output_open) {
      poll(nullptr, 0, 8);
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    Frame frame{ms_since(started), screen.sample()};
    // The first frame always counts as a change, so the settle timer starts at the first sample.
    if (frames.empty() || differing_blocks(frames.back().blocks, frame.blocks) > kBlockTolerance) {
      last_change_ms = frame.at_ms;
    }
    frames.push_back(std::move(frame));
    // Stops once the marker has been seen, the screen is not blank, and no large change has
    // occurred for `settle_ms`.
    if (marker_ms && !uniform(frames.back().blocks) && frames.back().at_ms - last_change_ms >= options.settle_ms) break;
  }

  auto fail = [&](const char* why) {
    std::fprintf(stderr, "probe: %s; the program's last lines:\n", why);
    for (const auto& line : recent) std::fprintf(stderr, "  %s\n", line.c_str());
    if (!exited) stop(child);
    return 1;
  };
  if (exited) return fail("the program ended before its screen settled");
  if (!marker_ms) return fail("the marker line never came");
  if (frames.empty() || uniform(frames.back().blocks)) return fail("nothing was drawn");
  // The loop also breaks on timeout. Since the checks above passed, a run past the limit here
  // means the screen never held still.
  if (ms_since(started) > options.timeout_ms) return fail("the screen did not settle in time");

  // Memory is measured while the processes are still running, before `stop` ends them.
  const Memory memory = tree_memory(child);
  if (!options.screenshot.empty()) {
    const std::string command = "import -window root '" + options.screenshot + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "probe: no screenshot taken\n");
  }
  stop(child);

  const auto& final_blocks = frames.back().blocks;
  // Walks back from the last frame while each earlier frame stays within tolerance of the final
  // one. Given frames A, B, C, C′, C″ where only C and later match, `first` ends at C, and that
  // frame's time is reported as drawn_ms.
  std::size_t first = frames.size() - 1;
  while (first > 0 && differing_blocks(frames[first - 1].blocks, final_blocks) <= kBlockTolerance) --first;
  std::printf("first_call_ms=%.1f drawn_ms=%.1f rss_kb=%ld pss_kb=%ld processes=%zu\n", *marker_ms,
              frames[first].at_ms, memory.rss_kb, memory.pss_kb, memory.processes);
  return 0;
}
