/*
 * XSession keeps one Xlib connection, opened by the constructor and closed by the destructor, and
 * every other method runs its queries, property reads and sent messages over it; ok() tells
 * whether it opened. find_window_of scans the root's children, and one level inside each, for the
 * process's window. wait_until is the shared waiting loop: it selects events on a window, checks a
 * condition, and between checks drains events or polls the connection's descriptor for at most 200
 * ms. wait_for_window_manager and wait_until_drawn run on that loop.
 */
#include "x_window.hpp"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace halvern::test {

// With nullptr Xlib takes the display from the DISPLAY environment variable; on failure display_
// is null.
XSession::XSession() : display_(XOpenDisplay(nullptr)) {}
XSession::~XSession() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

namespace {
std::optional<long> window_pid(Display* d, ::Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<long> pid;
  // With format 32 Xlib stores each item in a C long, so the data is read as long even where long
  // is 64 bits.
  if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
  XFree(data);
  return pid;
}
}  // namespace

std::optional<XWindowId> XSession::find_window_of(pid_t pid, std::chrono::milliseconds timeout) {
  ::Window root = DefaultRootWindow(display_);
  // SubstructureNotify on the root lets a newly created top-level window wake the poll below.
  XSelectInput(display_, root, SubstructureNotifyMask);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, root, &root_return, &parent, &children, &count);
    std::optional<XWindowId> found;
    // A window matches when its pid equals the process's, its attributes can be read, it is
    // InputOutput and wider than 1 pixel, so InputOnly or 1-pixel helper windows of the same
    // process are skipped.
    auto matches = [&](::Window w) {
      XWindowAttributes attrs;
      return window_pid(display_, w) == pid && XGetWindowAttributes(display_, w, &attrs) &&
             attrs.c_class == InputOutput && attrs.width > 1;
    };
    for (unsigned i = 0; i < count && !found; ++i) {
      if (matches(children[i])) {
        found = children[i];
        continue;
      }
      // Under a window manager the window sits in its frame, one level down.
      ::Window frame_root, frame_parent;
      ::Window* inner = nullptr;
      unsigned inner_count = 0;
      // A child can be destroyed between the two tree queries; XQueryTree then returns 0 and that
      // child is skipped.
      if (XQueryTree(display_, children[i], &frame_root, &frame_parent, &inner, &inner_count) == 0) continue;
      for (unsigned j = 0; j < inner_count && !found; ++j) {
        if (matches(inner[j])) found = inner[j];
      }
      if (inner != nullptr) XFree(inner);
    }
    if (children != nullptr) XFree(children);
    if (found) return found;
    // The time left bounds the wait, e.g. a 5000 ms timeout with 4900 ms gone leaves 100, so the
    // poll below waits 100 ms, not 200.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A new top-level window or its properties arrive as events on the root.
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    // The wait is capped at 200 ms so the tree is scanned again even when no event arrives.
    if (XPending(display_) == 0) ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    // The events themselves are dropped; only their arrival matters, and draining them keeps the
    // next XPending from returning at once.
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
    }
  }
}

std::string XSession::title(::Window w) {
  Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string text;
  // The length is counted in 32-bit units, so at most 4096 bytes of the title are read; an unset
  // property leaves the text empty.
  if (XGetWindowProperty(display_, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

std::pair<int, int> XSession::size(::Window w) {
  XWindowAttributes attrs{};
  // When the call fails the zeroed attributes make the answer {0, 0}.
  XGetWindowAttributes(display_, w, &attrs);
  return {attrs.width, attrs.height};
}

std::optional<std::pair<int, int>> XSession::min_size(::Window w) {
  XSizeHints hints{};
  long supplied = 0;
  // nullopt when the window has no normal hints or the hints leave out a minimum size.
  if (XGetWMNormalHints(display_, w, &hints, &supplied) == 0 || (hints.flags & PMinSize) == 0) return std::nullopt;
  return std::make_pair(hints.min_width, hints.min_height);
}

std::vector<unsigned> XSession::pixels(::Window w) {
  XWindowAttributes attrs{};
  // Only a viewable window is read; an unmapped one yields an empty vector.
  if (XGetWindowAttributes(display_, w, &attrs) == 0 || attrs.map_state != IsViewable) return {};
  XImage* image = XGetImage(display_, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<unsigned> out;
  out.reserve(static_cast<std::size_t>(attrs.width) * attrs.height);
  for (int y = 0; y < attrs.height; ++y) {
    // Pixel (x, y) lands at index y * width + x; the mask keeps the low 24 bits, the red, green
    // and blue bytes.
    for (int x = 0; x < attrs.width; ++x) out.push_back(static_cast<unsigned>(XGetPixel(image, x, y) & 0xFFFFFF));
  }
  XDestroyImage(image);
  return out;
}

void XSession::move_pointer(int x, int y) {
  // With source None the pointer moves to (x, y) on the root unconditionally; XFlush sends the
  // request since no reply is awaited.
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XFlush(display_);
}

bool XSession::viewable(::Window w) {
  XWindowAttributes attrs{};
  XGetWindowAttributes(display_, w, &attrs);
  return attrs.map_state == IsViewable;
}

void XSession::request_close(::Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // The empty event mask sends the message only to the client that created the window.
  XSendEvent(display_, w, False, NoEventMask, &e);
  XFlush(display_);
}

std::vector<std::string> XSession::atoms(::Window w, const std::string& property) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<std::string> names;
  if (XGetWindowProperty(display_, w, XInternAtom(display_, property.c_str(), False), 0, 1024, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    auto* list = reinterpret_cast<Atom*>(data);
    // count is the number of atoms returned, at most 1024; each looked-up name is freed after
    // copying.
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(display_, list[i]);
      if (name != nullptr) {
        names.emplace_back(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  return names;
}

std::vector<long> XSession::cardinals(::Window w, const std::string& property) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> items;
  if (XGetWindowProperty(display_, w, XInternAtom(display_, property.c_str(), False), 0, 64, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Only format-32 data is copied, as longs; an 8- or 16-bit property leaves the result empty.
    if (format == 32) items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
  }
  return items;
}

bool XSession::wait_for_window_manager(std::chrono::milliseconds timeout) {
  ::Window root = DefaultRootWindow(display_);
  Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  auto present = [&] {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool set = XGetWindowProperty(display_, root, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                                  &data) == Success &&
               data != nullptr && count == 1;
    if (data != nullptr) XFree(data);
    return set;
  };
  return wait_until(root, present, timeout);
}

namespace {
// The message names the target window but goes to the root with the redirect and notify masks,
// where the window manager listens.
void send_to_root(Display* d, ::Window w, const char* message, long a, long b, long c) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = a;
  e.xclient.data.l[1] = b;
  e.xclient.data.l[2] = c;
  e.xclient.data.l[3] = 1;  // a normal application's request
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}
}  // namespace

void XSession::request_maximized(::Window w, bool on) {
  // In l[0], 1 adds both maximized states and 0 removes them.
  send_to_root(display_, w, "_NET_WM_STATE", on ? 1 : 0,
               static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
               static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False)));
}

void XSession::request_iconify(::Window w) { send_to_root(display_, w, "WM_CHANGE_STATE", IconicState, 0, 0); }

bool XSession::wait_until(::Window w, const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // Events are selected and synced before the first check, so a change that happens after that
  // check still wakes the loop.
  XSelectInput(display_, w, StructureNotifyMask | PropertyChangeMask);
  XSync(display_, False);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (XPending(display_) == 0) {
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    }
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
    }
  }
  return true;
}

bool XSession::wait_until_drawn(::Window w, const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(display_, &event_base, &error_base)) return false;
  // ReportNonEmpty sends one event when the damage turns from empty to non-empty, hence the
  // clearing in watched.
  Damage damage = XDamageCreate(display_, w, XDamageReportNonEmpty);
  // Each drawing is taken, then the damage cleared, so the next one is reported again.
  auto watched = [&] {
    XDamageSubtract(display_, damage, None, None);
    return condition();
  };
  bool met = wait_until(w, watched, timeout);
  // The damage object is destroyed and the request synced before returning, so no later event
  // refers to it.
  XDamageDestroy(display_, damage);
  XSync(display_, False);
  return met;
}

}  // namespace halvern::test
