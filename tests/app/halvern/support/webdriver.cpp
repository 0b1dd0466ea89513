/*
 * Drives the program through WebKitWebDriver. start launches the driver on a free loopback port,
 * polls /status until it answers, opens a session that starts the program (or a shell wrapper that
 * records its exit status), notes the program's pid and sets the implicit wait. Each session call
 * goes through command, which prefixes the session path, picks GET, DELETE or POST, and answers
 * the JSON value or nullopt with the reason kept in last_error_. Element ids from find feed click,
 * type and the other element calls. The XPath builders at the end quote arbitrary text for
 * selectors.
 */
#include "webdriver.hpp"

#include "desktop.hpp"

#include <httplib.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace halvern::app_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Set on the session at start, so a find keeps retrying for up to 20 s before it reports no
// element.
constexpr long kImplicitWaitMs = 20000;

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string element_id(const json& value) {
  if (!value.is_object() || value.empty()) return {};
  // An element reference is an object with a single key; its only value is the element id,
  // whatever that key's name.
  return value.begin().value().get<std::string>();
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::unique_ptr<WebDriver> WebDriver::start(const WebDriverOptions& options, std::string& why_not) {
  std::unique_ptr<WebDriver> wd(new WebDriver());
  std::string binary = HALVERN_BINARY;
  if (options.exit_status_file) {
    wd->wrapper_ = options.exit_status_file->parent_path() / "halvern-wrapper.sh";
    // The wrapper runs the real binary with the driver's arguments, then writes its exit code to
    // the status file; the shell waits, so the code is written only after the program ends.
    std::ofstream(wd->wrapper_) << "#!/bin/sh\n"
                                << shell_quoted(HALVERN_BINARY) << " \"$@\"\n"
                                << "echo $? > " << shell_quoted(options.exit_status_file->string()) << "\n";
    ::chmod(wd->wrapper_.c_str(), 0755);
    binary = wd->wrapper_.string();
  }

  const int port = free_port();
  wd->driver_ = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, options.env);
  wd->client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  // Reads may take up to 120 s, since a command such as find can block for the whole implicit
  // wait.
  wd->client_->set_read_timeout(120, 0);
  // The driver prints nothing when it is ready, so its status is asked until it answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A failed GET gives an empty Result, so this retries every 50 ms until 20 s pass or the driver
  // process exits.
  while (!wd->client_->Get("/status")) {
    if (std::chrono::steady_clock::now() >= deadline || !wd->driver_->running()) {
      why_not = "WebKitWebDriver does not answer";
      return nullptr;
    }
    ::usleep(50 * 1000);
  }

  json capabilities = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
  auto created = wd->client_->Post("/session", capabilities.dump(), "application/json");
  if (!created || created->status != 200) {
    why_not = "no WebDriver session: " + (created ? created->body : std::string("no answer"));
    return nullptr;
  }
  // The session id prefixes every later command path.
  wd->session_ = json::parse(created->body)["value"]["sessionId"];

  // The driver started the program (or its wrapper) as its own child.
  for (pid_t child : child_pids(wd->driver_->pid())) {
    // The last child listed wins; with the wrapper, the program is the wrapper's child, so the
    // wrapper's first child replaces its pid.
    wd->program_pid_ = child;
    if (options.exit_status_file) {
      auto grandchildren = child_pids(child);
      if (!grandchildren.empty()) wd->program_pid_ = grandchildren.front();
    }
  }
  if (!wd->set_timeouts({{"implicit", kImplicitWaitMs}})) {
    why_not = "the session takes no timeouts: " + wd->last_error_;
    return nullptr;
  }
  return wd;
}

WebDriver::~WebDriver() {
  // quit runs first; process_alive also treats a zombie as ended, so a program that already ended
  // is not signalled.
  quit();
  // The program outlives the driver only when it was stuck; end it by its own id.
  if (program_pid_ > 0 && process_alive(program_pid_)) ::kill(program_pid_, SIGTERM);
}

void WebDriver::quit() {
  // Clearing session_ afterwards makes a second quit, as from the destructor, skip the Delete.
  if (!session_.empty() && client_) client_->Delete("/session/" + session_);
  session_.clear();
  driver_.reset();
}

std::optional<json> WebDriver::command(const std::string& method, const std::string& path, const json& body) {
  if (session_.empty()) {
    last_error_ = "no session";
    return std::nullopt;
  }
  const std::string target = "/session/" + session_ + path;
  // Any method other than GET or DELETE is sent as POST, with a null body sent as {}.
  httplib::Result result = method == "GET" ? client_->Get(target)
                           : method == "DELETE"
                               ? client_->Delete(target)
                               : client_->Post(target, body.is_null() ? "{}" : body.dump(), "application/json");
  if (!result) {
    last_error_ = "no answer from the driver";
    return std::nullopt;
  }
  // Parsed without exceptions; a malformed body becomes a discarded value instead of throwing.
  auto answer = json::parse(result->body, nullptr, false);
  if (result->status != 200) {
    last_error_ = result->body;
    return std::nullopt;
  }
  // A 200 answer with no readable value yields a JSON null, not nullopt, so callers still see
  // success.
  if (answer.is_discarded() || !answer.contains("value")) return json(nullptr);
  return answer["value"];
}

bool WebDriver::set_timeouts(const json& timeouts) { return command("POST", "/timeouts", timeouts).has_value(); }

std::optional<std::string> WebDriver::find(const std::string& xpath) {
  auto value = command("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
  if (!value) return std::nullopt;
  auto id = element_id(*value);
  if (id.empty()) return std::nullopt;
  return id;
}

int WebDriver::count(const std::string& xpath) {
  auto value = execute(
      "return document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null)"
      ".snapshotLength;",
      json::array({xpath}));
  // -1 when the script failed or answered a non-number, distinct from a count of 0.
  return value.is_number() ? value.get<int>() : -1;
}

bool WebDriver::wait_for(const std::string& xpath, bool present, std::chrono::milliseconds timeout) {
  // The last argument is the driver's callback. The script answers at once if the condition holds,
  // otherwise on the first DOM mutation that makes it hold; it never calls done(false), so a
  // condition that never holds ends by the script timeout, which becomes false.
  static const std::string script = R"js(
    const [xpath, want, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
    const holds = () => (document.evaluate(xpath, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
                           .singleNodeValue !== null) === want;
    if (holds()) { done(true); return; }
    const observer = new MutationObserver(() => { if (holds()) { observer.disconnect(); done(true); } });
    observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  )js";
  auto result = execute_async(script, json::array({xpath, present}), timeout);
  // Only a literal true counts; a timeout or script error gives nullopt.
  return result && *result == true;
}

bool WebDriver::click(const std::string& element) {
  // The driver clicks at the point where the element is drawn at that moment: a button still sliding
  // in (a toast) would be missed, so the page's transitions end first.
  if (!wait_painted()) return false;
  return command("POST", "/element/" + element + "/click").has_value();
}

bool WebDriver::type(const std::string& element, const std::string& text) {
  return command("POST", "/element/" + element + "/value", {{"text", text}}).has_value();
}

bool WebDriver::replace_text(const std::string& element, const std::string& text) {
  // The id is wrapped as an element reference so the script receives the DOM node as arguments[0].
  const json reference = json::object({{"element-6066-11e4-a52e-4f735466cecf", element}});
  // select() marks the whole current value, so the typed text replaces it instead of being
  // appended.
  if (!command("POST", "/execute/sync",
               {{"script", "arguments[0].focus(); arguments[0].select();"}, {"args", json::array({reference})}})) {
    return false;
  }
  return type(element, text);
}

bool WebDriver::move_mouse(int x, int y) {
  // Duration 0 moves the pointer straight to (x, y) in viewport pixels, with no intermediate
  // moves.
  const json move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", x}, {"y", y}};
  const json mouse = {{"type", "pointer"},
                      {"id", "mouse"},
                      {"parameters", {{"pointerType", "mouse"}}},
                      {"actions", json::array({move})}};
  return command("POST", "/actions", {{"actions", json::array({mouse})}}).has_value();
}

bool WebDriver::clear(const std::string& element) {
  return command("POST", "/element/" + element + "/clear").has_value();
}

std::string WebDriver::text(const std::string& element) {
  auto value = command("GET", "/element/" + element + "/text");
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool WebDriver::click_xpath(const std::string& xpath) {
  auto element = find(xpath);
  return element && click(*element);
}

bool WebDriver::type_xpath(const std::string& xpath, const std::string& text) {
  auto element = find(xpath);
  return element && type(*element, text);
}

json WebDriver::execute(const std::string& script, const json& args) {
  auto value = command("POST", "/execute/sync", {{"script", script}, {"args", args}});
  return value ? *value : json(nullptr);
}

std::optional<json> WebDriver::execute_async(const std::string& script, const json& args,
                                             std::chrono::milliseconds timeout) {
  // The driver applies the session's script timeout, so it is set before each async script.
  if (!set_timeouts({{"script", timeout.count()}})) return std::nullopt;
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

std::optional<std::string> WebDriver::document_title() {
  auto value = command("GET", "/title");
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool WebDriver::wait_painted() {
  // A cancelled animation's finished promise rejects; the catch turns that into null so
  // Promise.all still settles. The two nested animation frames let a frame be painted after the
  // animations end before answering.
  auto done = execute_async(
      "const done = arguments[arguments.length - 1];"
      // Transitions still running (a toast sliding in) end first; endless ones (spinners) never do.
      "const finite = document.getAnimations().filter(a => a.effect &&"
      "  a.effect.getComputedTiming().endTime !== Infinity);"
      "Promise.all(finite.map(a => a.finished.catch(() => null)))"
      "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
  return done && *done == true;
}

std::string xpath_literal(const std::string& text) {
  // XPath 1.0 string literals have no escapes: text without ' is wrapped in ', text without " in
  // ".
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::string out = "concat(";
  std::size_t start = 0;
  // Text with both quotes is split at each ', joined by "'" pieces: a'b"c gives concat('a', "'",
  // 'b"c').
  for (std::size_t quote; (quote = text.find('\'', start)) != std::string::npos; start = quote + 1) {
    out += "'" + text.substr(start, quote - start) + "', \"'\", ";
  }
  return out + "'" + text.substr(start) + "')";
}

std::string button_named(const std::string& text) {
  // normalize-space trims and collapses the button's whole text, which must then equal the given
  // text exactly.
  return "//button[normalize-space(.)=" + xpath_literal(text) + "]";
}

std::string toast_with(const std::string& text) {
  // Toasts are li elements carrying data-sonner-toast, matched by a substring of their normalized
  // text.
  return "//li[@data-sonner-toast][contains(normalize-space(.), " + xpath_literal(text) + ")]";
}

}  // namespace halvern::app_test
