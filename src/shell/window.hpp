#pragma once
// A window of the application and the events the shell reports for it. Main thread only.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvern::shell {

namespace detail {
struct WindowState;
}

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Destroyed };
  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;

  // Keeps the window open after a close request; the other kinds ignore it.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

  const std::string& label() const;
  // Makes the window visible; a minimised window stays minimised.
  std::expected<void, std::string> show() const;
  // Brings the window to the foreground, only when it is visible and not minimised.
  std::expected<void, std::string> focus() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> set_title(std::string_view title) const;
  std::string title() const;
  bool is_visible() const;
  bool is_minimized() const;

  detail::WindowState& state() const { return *state_; }

 private:
  std::shared_ptr<detail::WindowState> state_;
};

}  // namespace halvern::shell
