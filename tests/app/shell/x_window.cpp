#include "x_window.hpp"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace halvern::test {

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
  if (count == 1 && format == 32) pid = *reinterpret_cast<long*>(data);
  XFree(data);
  return pid;
}
}  // namespace

std::optional<XWindowId> XSession::find_window_of(pid_t pid, std::chrono::milliseconds timeout) {
  ::Window root = DefaultRootWindow(display_);
  XSelectInput(display_, root, SubstructureNotifyMask);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, root, &root_return, &parent, &children, &count);
    std::optional<XWindowId> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (window_pid(display_, children[i]) == pid && XGetWindowAttributes(display_, children[i], &attrs) &&
          attrs.c_class == InputOutput && attrs.width > 1) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    if (found) return found;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A new top-level window or its properties arrive as events on the root.
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    if (XPending(display_) == 0) ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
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
  XGetWindowAttributes(display_, w, &attrs);
  return {attrs.width, attrs.height};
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
  XSendEvent(display_, w, False, NoEventMask, &e);
  XFlush(display_);
}

bool XSession::wait_until(::Window w, const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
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

}  // namespace halvern::test
