#pragma once
// The real program driven through WebKitWebDriver, as DESIGN.md's Tests section describes: the
// driver starts the program (with the sandbox's environment) and a session drives its one view.
// Waits are the driver's own implicit waits or MutationObservers in the page, each with a deadline.
#include "process.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Client;
}

namespace halvern::app_test {

struct WebDriverOptions {
  std::map<std::string, std::string> env;
  // When set, the program runs under a small wrapper that writes its exit code into this file.
  std::optional<std::filesystem::path> exit_status_file;
};

class WebDriver {
 public:
  static std::unique_ptr<WebDriver> start(const WebDriverOptions& options, std::string& why_not);
  ~WebDriver();

  pid_t program_pid() const { return program_pid_; }
  // The driver's standard output, which carries the program's log lines.
  test::ChildProcess& driver() { return *driver_; }

  // An element by XPath, waiting (the driver's implicit wait) for it to appear.
  std::optional<std::string> find(const std::string& xpath);
  int count(const std::string& xpath);
  // Waits until an element matches the XPath (or, with present=false, until none does).
  bool wait_for(const std::string& xpath, bool present = true,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool click(const std::string& element);
  bool type(const std::string& element, const std::string& text);
  bool clear(const std::string& element);
  // Selects the field's text, then types over it, as a user does.
  bool replace_text(const std::string& element, const std::string& text);
  std::string text(const std::string& element);
  // Moves the session's mouse to a point of the page (CSS pixels from the viewport's corner).
  bool move_mouse(int x, int y);
  // Finds, then clicks / types into, the element of the XPath.
  bool click_xpath(const std::string& xpath);
  bool type_xpath(const std::string& xpath, const std::string& text);

  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The script's last argument is the callback that ends it; nullopt on an error or the script timeout.
  std::optional<nlohmann::json> execute_async(const std::string& script,
                                              const nlohmann::json& args = nlohmann::json::array(),
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<std::string> document_title();
  // Waits until the page has drawn its current DOM (running transitions ended, two animation frames), e.g. before a
  // screenshot or a click.
  bool wait_painted();
  // The last error the driver answered, for failure messages.
  const std::string& last_error() const { return last_error_; }

  // Ends the session (the program's view closes, so the program ends) and the driver.
  void quit();

 private:
  WebDriver() = default;
  std::optional<nlohmann::json> command(const std::string& method, const std::string& path,
                                        const nlohmann::json& body = nullptr);
  bool set_timeouts(const nlohmann::json& timeouts);

  std::unique_ptr<test::ChildProcess> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  pid_t program_pid_ = -1;
  std::string last_error_;
  std::filesystem::path wrapper_;
};

// XPath text literal for a text that may hold quotes.
std::string xpath_literal(const std::string& text);
// "//*[normalize-space(.)='TEXT']" style helpers.
std::string button_named(const std::string& text);
std::string toast_with(const std::string& text);

}  // namespace halvern::app_test
