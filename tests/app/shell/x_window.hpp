#pragma once
// The app tests look at the program's window as a window manager would: through the X server.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace halvern::test {

using XWindowId = unsigned long;  // X11's Window, without Xlib's macros in the tests

class XSession {
 public:
  XSession();
  ~XSession();
  bool ok() const { return display_ != nullptr; }

  // The top-level window of the process (by _NET_WM_PID), waiting for it to appear.
  std::optional<XWindowId> find_window_of(pid_t pid, std::chrono::milliseconds timeout);
  std::string title(XWindowId w);
  std::pair<int, int> size(XWindowId w);
  // The minimum size in the window's WM_NORMAL_HINTS, when it sets one.
  std::optional<std::pair<int, int>> min_size(XWindowId w);
  // The window's pixels as 0xRRGGBB, row by row (empty when the window cannot be read).
  std::vector<unsigned> pixels(XWindowId w);
  // Moves the pointer to a point of the screen, as a user's mouse does.
  void move_pointer(int x, int y);
  bool viewable(XWindowId w);
  // Asks the window to close, as the window manager does for the title bar's close button.
  void request_close(XWindowId w);
  // The atom names of a window's ATOM list property (for example _NET_WM_ALLOWED_ACTIONS).
  std::vector<std::string> atoms(XWindowId w, const std::string& property);
  // The 32-bit items of a window's property, whatever its type (for example _MOTIF_WM_HINTS).
  std::vector<long> cardinals(XWindowId w, const std::string& property);
  // Whether an EWMH window manager runs (it has set _NET_SUPPORTING_WM_CHECK), waiting for it.
  bool wait_for_window_manager(std::chrono::milliseconds timeout);
  // Asks the window manager, as a pager or a title-bar button does, to (un)maximise or iconify.
  void request_maximized(XWindowId w, bool on);
  void request_iconify(XWindowId w);
  // Waits, on the window's structure and property events, until the condition holds.
  bool wait_until(XWindowId w, const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // The same, waking as well on every drawing into the window (X Damage events).
  bool wait_until_drawn(XWindowId w, const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace halvern::test
