// The whole program through its interface, as a user goes through it: WebKitWebDriver starts the
// real binary (temporary HOME, real NSS database, private D-Bus session, Xvfb) against the dev
// vendor, and every step waits on what the page draws.
#include "desktop.hpp"
#include "process.hpp"
#include "sandbox.hpp"
#include "vendor_process.hpp"
#include "webdriver.hpp"
#include "x_window.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace halvern::app_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Matches an element whose first direct text node, with spaces collapsed, is exactly the login
// title. Tests both wait for it and count it, so a second element with that text would fail the
// count checks.
const std::string kLoginTitle = "//*[normalize-space(text())='Acesso ao Halvern']";
const std::string kListTitle = "//h1[normalize-space(text())='Certificados Disponíveis']";
// Counts every body row of the table, including the single row it shows when a search has no
// match; the search loop below expects one row for zero results.
const std::string kTableRows = "//tbody/tr";

// Under XPath 1.0, normalize-space(text()) reads only the element's first direct text node, so
// text split by child elements does not match.
std::string text_node(const std::string& text) { return "//*[normalize-space(text())=" + xpath_literal(text) + "]"; }
// Matches every button in any row holding a span whose whole text equals the client name. The
// equality is exact, so "Cliente Demo 1 Ltda" does not pick up the row of "Cliente Demo 11 Ltda".
std::string row_button(const std::string& cliente) {
  return "//tr[.//span[normalize-space(.)=" + xpath_literal(cliente) + "]]//button";
}
// Narrows the row's buttons to the one whose whole text is the label. For example, ("Cliente Demo
// 1 Ltda", "Instalar") counts 1 only while that row offers installation and 0 once it shows
// "Desinstalar".
std::string row_button_named(const std::string& cliente, const std::string& label) {
  return row_button(cliente) + "[normalize-space(.)=" + xpath_literal(label) + "]";
}
// For example, (10, 23) waits for "Mostrando 10 de 23 resultados.", which confirms both the page
// size and the total after filtering.
std::string shown_count(int shown, int total) {
  return text_node("Mostrando " + std::to_string(shown) + " de " + std::to_string(total) + " resultados.");
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so the
// checks that compare contents fail with a visible value rather than throwing.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each nickname is taken by value, so the token prefix can be erased from the copy without
// touching the caller's list.
bool has_nickname_of(const std::vector<std::string>& nicknames, const std::string& cliente) {
  // The store names a certificate after its common name, "<cliente>:<cnpj>"; certutil may put the
  // token's name in front.
  for (auto n : nicknames) {
    // The prefix is removed only when it stands at the very start of the nickname.
    if (n.rfind("NSS Certificate DB:", 0) == 0) n.erase(0, std::string_view("NSS Certificate DB:").size());
    // The colon after the name keeps prefixes apart: "Cliente Demo 11 Ltda:…" does not count as a
    // nickname of "Cliente Demo 1 Ltda".
    if (n.rfind(cliente + ":", 0) == 0) return true;
  }
  return false;
}

// How many pixels of two pictures of the window differ (all of them when the sizes differ).
std::size_t differing_pixels(const std::vector<unsigned>& a, const std::vector<unsigned>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t count = 0;
  // The comparison yields 0 or 1, so the sum is the number of unequal pixels.
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return count;
}

// Where two pictures of the window differ, for a failure message.
std::string picture_difference(const std::vector<unsigned>& a, const std::vector<unsigned>& b, int width) {
  if (a.size() != b.size()) return "pictures of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " pixels";
  std::size_t count = 0;
  // The starting values lie outside any real coordinate, so the first differing pixel sets all
  // four bounds. When nothing differs, the function returns before these values are used.
  int left = width, top = 1 << 30, right = -1, bottom = -1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    ++count;
    // Pixels are stored row by row. With a width of 1000, index 2503 is x 503, y 2.
    const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  }
  if (count == 0) return "no difference";
  return std::to_string(count) + " pixels differ, within x " + std::to_string(left) + ".." + std::to_string(right) +
         ", y " + std::to_string(top) + ".." + std::to_string(bottom);
}

// The program started directly, without WebDriver, its standard error joined to its output.
std::unique_ptr<test::ChildProcess> start_halvern(const Sandbox& sandbox) {
  // The shell sends standard error to standard output and then replaces itself with the binary,
  // passed as $0. The child therefore keeps the shell's pid, which is what find_window_of and
  // tray_bus_name look up.
  return std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>&1", HALVERN_BINARY}, sandbox.env());
}

// The members are built in declaration order before SetUp runs, so each test has its own sandbox
// and X session. A fatal failure in SetUp keeps Google Test from running the test body.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X display: run under xvfb-run";
    std::string why;
    // The vendor is started anew for every test, so scripted delays and request logs do not carry
    // over between tests.
    vendor_ = VendorProcess::start(why);
    ASSERT_TRUE(vendor_) << why;
  }

  // One start of the program; the page is up when the root element has drawn a screen.
  std::unique_ptr<WebDriver> start_program(std::optional<fs::path> exit_status = std::nullopt) {
    std::string why;
    // The optional path is handed to the driver's launcher. UpdateTest reads the program's exit
    // code from that file once the program has ended.
    auto wd = WebDriver::start({sandbox_.env(), exit_status}, why);
    // EXPECT rather than ASSERT, because this helper returns a value. Callers assert on the result
    // themselves.
    EXPECT_TRUE(wd) << why;
    if (wd) {
      // A child of #root only exists once the page's script has rendered something, so later waits
      // start from a live page.
      EXPECT_TRUE(wd->find("//div[@id='root']/*")) << wd->last_error();
    }
    return wd;
  }

  // Ends the program as a user does (the tray's "Sair") and waits for it to be gone.
  void quit_program(std::unique_ptr<WebDriver>& wd) {
    // The pid is read before the driver is released, because the tray's bus name and the end of
    // the process are both found through it.
    const pid_t pid = wd->program_pid();
    auto bus = tray_bus_name(pid, 30s);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(tray_menu_click(*bus, "Sair"));
    ASSERT_TRUE(wait_process_end(pid, 30s));
    // The driver is dropped only after the process is seen to end after the tray's "Sair".
    wd.reset();
  }

  // Fails before typing anything if any of the three fields is missing. It does not wait for the
  // outcome; each caller checks the toast or the next screen.
  void sign_in(WebDriver& wd, const std::string& login, const std::string& password) {
    ASSERT_TRUE(wd.wait_for(kLoginTitle)) << wd.last_error();
    auto org = wd.find("//input[@id='orgCodigo']");
    auto user = wd.find("//input[@id='login']");
    auto pass = wd.find("//input[@id='password']");
    ASSERT_TRUE(org && user && pass) << wd.last_error();
    // Every sign-in uses the same organization code; only the login and password vary between
    // tests.
    ASSERT_TRUE(wd.type(*org, "ostwick"));
    ASSERT_TRUE(wd.type(*user, login));
    ASSERT_TRUE(wd.type(*pass, password));
    ASSERT_TRUE(wd.click_xpath(button_named("Entrar"))) << wd.last_error();
  }

  // The dev vendor serves 23 certificates, ten to a page. Waiting for the count text first means
  // the rows are counted only after the first page has settled.
  void expect_list(WebDriver& wd) {
    ASSERT_TRUE(wd.wait_for(kListTitle)) << wd.last_error();
    ASSERT_TRUE(wd.wait_for(shown_count(10, 23))) << wd.last_error();
    EXPECT_EQ(wd.count(kTableRows), 10);
  }

  void screenshot(WebDriver& wd, const std::string& name) {
    // Waits for a paint, so the picture holds the state just checked. The size floor then rejects
    // an empty or near-empty image file.
    EXPECT_TRUE(wd.wait_painted()) << wd.last_error();
    auto shot = save_screenshot(name);
    ASSERT_FALSE(shot.empty());
    EXPECT_GT(fs::file_size(shot), 1000u);
  }

  std::optional<std::vector<Row>> installed_rows() {
    // Column order matters: the install test reads the results by index, 0 to 4, in this order.
    return query(sandbox_.database(),
                 "SELECT cert_id, thumbprint, subject, lifetime_secs, installed_at FROM certificados_instalados");
  }

  Sandbox sandbox_;
  test::XSession x_;
  std::unique_ptr<VendorProcess> vendor_;
};

TEST_F(E2eTest, SignInAfterAWrongPasswordShowsTheVendorsCertificates) {
  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "not-her-password"));
  // A wrong password keeps the login screen, checked by counting its title once, and raises the
  // error toast.
  EXPECT_TRUE(wd->wait_for(toast_with("Erro ao autenticar. Verifique suas credenciais."))) << wd->last_error();
  EXPECT_EQ(wd->count(kLoginTitle), 1);

  // The password field is emptied and typed again; the other fields stay.
  auto pass = wd->find("//input[@id='password']");
  ASSERT_TRUE(pass);
  // Only the password field is emptied and retyped; the organization code and login typed earlier
  // must still be there for this sign-in to succeed.
  ASSERT_TRUE(wd->replace_text(*pass, "ana-dev-password")) << wd->last_error();
  ASSERT_TRUE(wd->click_xpath(button_named("Entrar")));
  ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
  EXPECT_EQ(wd->count(row_button_named("Cliente Demo 1 Ltda", "Instalar")), 1);
  EXPECT_EQ(wd->count(text_node("Cód: C1001")), 1);
  EXPECT_TRUE(vendor_->received("GET", "/app/certificado"));

  auto window = x_.find_window_of(wd->program_pid(), 10s);
  ASSERT_TRUE(window);
  // The title is set by the page once it runs, so it is polled rather than read once.
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.title(*window) == "Halvern v1.0.0"; }, 10s)) << x_.title(*window);
  screenshot(*wd, "e2e-sign-in-list");
}

// A slow vendor: the list's answer reaches the page 20 s after the call; the program lives on and
// the page shows the list whole.
TEST_F(E2eTest, AListAnsweredTwentySecondsLateIsShown) {
  // The 20 s delay applies only to the list path; sign-in is answered at once.
  ASSERT_TRUE(vendor_->script("/app/certificado", json::array({{{"delayMs", 20000}}})));
  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "ana-dev-password"));
  ASSERT_TRUE(wd->wait_for(kListTitle)) << wd->last_error();
  // The wait is widened to 60 s to cover the scripted 20 s delay.
  ASSERT_TRUE(wd->wait_for(shown_count(10, 23), true, 60s)) << wd->last_error();
  EXPECT_EQ(wd->count(kTableRows), 10);
  // The program must survive the long wait for the list, not only draw it.
  EXPECT_TRUE(process_alive(wd->program_pid()));
  screenshot(*wd, "e2e-late-list");
}

// The same without WebDriver, as a user starts the program with a stored session: the list comes
// 20 s late, the window shows it exactly as it showed the list that WebDriver found on the page,
// and the program still answers a second start afterwards.
TEST_F(E2eTest, ALateListWithoutWebDriverIsShown) {
  // The pointer stays off the window (which opens at the screen's corner) and off the table, so no
  // row is highlighted and no tooltip is open in either picture.
  x_.move_pointer(1279, 799);
  // Reference picture of the list, taken during a run driven by WebDriver and compared against the
  // later run that has no driver.
  std::vector<unsigned> list_picture;
  {
    auto wd = start_program();
    ASSERT_TRUE(wd);
    ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "ana-dev-password"));
    ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
    // Moves the driver's pointer to the page's top-left corner, away from the table, before the
    // reference picture is taken.
    ASSERT_TRUE(wd->move_mouse(1, 1)) << wd->last_error();
    ASSERT_TRUE(wd->wait_painted()) << wd->last_error();
    auto window = x_.find_window_of(wd->program_pid(), 10s);
    ASSERT_TRUE(window);
    list_picture = x_.pixels(*window);
    ASSERT_FALSE(list_picture.empty());
    // Ending through the tray keeps the stored session in place, so the next start goes straight
    // to the list without a sign-in.
    ASSERT_NO_FATAL_FAILURE(quit_program(wd));
  }
  // Scripted only now, so the first run got its list at once and only the driverless run waits 20
  // s.
  ASSERT_TRUE(vendor_->script("/app/certificado", json::array({{{"delayMs", 20000}}})));
  auto app = start_halvern(sandbox_);
  // The program's own log lines bracket the request: the window is looked up after the call has
  // started, and the pixels are compared only after the answer has arrived.
  ASSERT_TRUE(app->wait_for_line("(CertApiClient::get_certificados) GET ", 60s)) << app->all_output();
  auto window = x_.find_window_of(app->pid(), 10s);
  ASSERT_TRUE(window);
  ASSERT_TRUE(app->wait_for_line("(CertApiClient::get_certificados) success", 60s)) << app->all_output();
  // The same picture, but for a few pixels of anti-aliasing at the table's rounded corners; the
  // loading screen, or a table with other rows, differs in thousands.
  const bool shown = x_.wait_until_drawn(
      *window, [&] { return differing_pixels(x_.pixels(*window), list_picture) <= 100; }, 30s);
  // Saved before the assertion, so a failure message can point to the picture whatever the
  // outcome.
  save_screenshot("e2e-late-list-no-webdriver");
  ASSERT_TRUE(shown) << "the window never showed the list (see e2e-late-list-no-webdriver.png): "
                     << picture_difference(x_.pixels(*window), list_picture, x_.size(*window).first);
  // A second start is served by the same main loop after the late answer.
  x_.request_close(*window);
  // The window must be hidden first; the second start is then judged by the window showing again.
  ASSERT_TRUE(x_.wait_until(*window, [&] { return !x_.viewable(*window); }, 10s));
  auto second = start_halvern(sandbox_);
  auto code = second->wait_exit(30s);
  ASSERT_TRUE(code);
  // The second start hands over to the running program and exits with 0, while the first instance
  // shows its window again.
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(x_.wait_until(*window, [&] { return x_.viewable(*window); }, 10s));
  EXPECT_TRUE(app->running()) << app->all_output();
  ASSERT_TRUE(tray_menu_click(*tray_bus_name(app->pid(), 10s), "Sair"));
  auto end = app->wait_exit(20s);
  ASSERT_TRUE(end) << app->all_output();
  EXPECT_EQ(*end, 0) << app->all_output();
}

TEST_F(E2eTest, AUserWhoMustChangeThePasswordChangesItThenSeesTheList) {
  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "bruno.lima", "bruno-dev-password"));
  ASSERT_TRUE(wd->wait_for(text_node("Redefinição de Senha Obrigatória"))) << wd->last_error();
  EXPECT_TRUE(wd->wait_for(toast_with("Sua senha precisa ser redefinida.")));
  ASSERT_TRUE(wd->type_xpath("//input[@id='newPassword']", "nova-senha-123"));
  ASSERT_TRUE(wd->type_xpath("//input[@id='confirmPassword']", "nova-senha-123"));
  ASSERT_TRUE(wd->click_xpath(button_named("Salvar Nova Senha")));
  EXPECT_TRUE(wd->wait_for(toast_with("Senha alterada com sucesso."))) << wd->last_error();
  ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
  // Reassigned on each matching request, so only the last password-change request's body decides
  // the result.
  bool changed = false;
  for (const auto& r : vendor_->requests()) {
    if (r["method"] == "PUT" && r["target"] == "/app/user/pass-change") {
      // The body must be exactly this JSON text, key order and spacing included.
      changed = r["body"] == R"({"password":"nova-senha-123"})";
    }
  }
  EXPECT_TRUE(changed);
  screenshot(*wd, "e2e-password-change-list");
}

TEST_F(E2eTest, SearchAndPagingOverTwentyThreeCertificates) {
  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "ana-dev-password"));
  ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
  const std::string next = button_named("Próxima");
  const std::string previous = button_named("Anterior");
  // On the first page "Anterior" carries the disabled attribute.
  EXPECT_EQ(wd->count(previous + "[@disabled]"), 1);

  ASSERT_TRUE(wd->click_xpath(next));
  // Page two starts with Demo 11, since the first page holds Demo 1 to 10.
  ASSERT_TRUE(wd->wait_for(row_button("Cliente Demo 11 Ltda")));
  EXPECT_EQ(wd->count(kTableRows), 10);
  ASSERT_TRUE(wd->click_xpath(next));
  // 23 = 10 + 10 + 3, so the third page shows Demo 21 to 23 and disables "Próxima".
  ASSERT_TRUE(wd->wait_for(shown_count(3, 23)));
  EXPECT_EQ(wd->count(kTableRows), 3);
  EXPECT_EQ(wd->count(row_button("Cliente Demo 23 Ltda")), 1);
  EXPECT_EQ(wd->count(next + "[@disabled]"), 1);
  ASSERT_TRUE(wd->click_xpath(previous));
  // Going back lands on page two, whose last row is Demo 20.
  ASSERT_TRUE(wd->wait_for(row_button("Cliente Demo 20 Ltda")));

  // Each search starts again at the first page; it reads client name and code, and the certificate.
  struct Search {
    const char* text;
    int shown;
    int total;
  };
  // "demo 1 " with its trailing space matches only "Cliente Demo 1 Ltda", not Demo 10 to 19.
  // "cliente demo 1" matches Demo 1 and 10 to 19, eleven in all. "C1007" matches one client code,
  // and "ZZZ" matches nothing, which also shows that the search ignores letter case.
  const Search searches[] = {{"demo 1 ", 1, 1}, {"cliente demo 1", 10, 11}, {"C1007", 1, 1}, {"ZZZ", 0, 0}};
  auto search_box = wd->find("//input[@placeholder='Buscar por cliente, certificado...']");
  ASSERT_TRUE(search_box);
  for (const auto& s : searches) {
    SCOPED_TRACE(s.text);
    ASSERT_TRUE(wd->replace_text(*search_box, s.text)) << wd->last_error();
    EXPECT_TRUE(wd->wait_for(shown_count(s.shown, s.total))) << wd->last_error();
    // With no match, the table holds a single message row instead of no rows at all.
    EXPECT_EQ(wd->count(kTableRows), s.shown == 0 ? 1 : s.shown);
  }
  EXPECT_EQ(wd->count(text_node("Nenhum certificado encontrado para a sua busca.")), 1);

  // Paging inside a search: eleven matches make two pages.
  ASSERT_TRUE(wd->replace_text(*search_box, "cliente demo 1")) << wd->last_error();
  ASSERT_TRUE(wd->wait_for(shown_count(10, 11)));
  ASSERT_TRUE(wd->click_xpath(next));
  // The eleven matches are Demo 1, then 10 to 19, so the second page holds only Demo 19.
  ASSERT_TRUE(wd->wait_for(shown_count(1, 11)));
  EXPECT_EQ(wd->count(row_button("Cliente Demo 19 Ltda")), 1);
  screenshot(*wd, "e2e-search-paging");
}

TEST_F(E2eTest, InstallThenUninstallACertificate) {
  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "ana-dev-password"));
  ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
  const std::string cliente = "Cliente Demo 1 Ltda";

  ASSERT_TRUE(wd->click_xpath(row_button_named(cliente, "Instalar")));
  EXPECT_TRUE(wd->wait_for(toast_with("Certificado de " + cliente + " instalado com sucesso."))) << wd->last_error();
  ASSERT_TRUE(wd->wait_for(row_button_named(cliente, "Desinstalar"))) << wd->last_error();
  EXPECT_EQ(wd->count(row_button_named("Cliente Demo 2 Ltda", "Instalar")), 1);

  // On failure, the full certificate listing is printed to show which nicknames are present.
  EXPECT_TRUE(has_nickname_of(certificate_nicknames(sandbox_.nss_dir()), cliente))
      << run_command("certutil -L -d sql:" + sandbox_.nss_dir().string());
  auto rows = installed_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "cert-0001");
  // The thumbprint is stored as 40 uppercase hexadecimal characters.
  EXPECT_TRUE(std::regex_match((*rows)[0][1], std::regex("[0-9A-F]{40}"))) << (*rows)[0][1];
  EXPECT_NE((*rows)[0][2].find(cliente), std::string::npos) << (*rows)[0][2];
  // The stored lifetime is 43200 seconds, that is twelve hours.
  EXPECT_EQ((*rows)[0][3], "43200");
  // The timestamp must be in UTC with the "+00:00" offset, not "Z", and may carry a fraction.
  EXPECT_TRUE(std::regex_match((*rows)[0][4], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << (*rows)[0][4];

  ASSERT_TRUE(wd->click_xpath(row_button_named(cliente, "Desinstalar")));
  EXPECT_TRUE(wd->wait_for(toast_with("Certificado de " + cliente + " desinstalado com sucesso."))) << wd->last_error();
  ASSERT_TRUE(wd->wait_for(row_button_named(cliente, "Instalar"))) << wd->last_error();
  // After uninstalling, both the NSS nickname and the database row must be gone.
  EXPECT_FALSE(has_nickname_of(certificate_nicknames(sandbox_.nss_dir()), cliente));
  rows = installed_rows();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  screenshot(*wd, "e2e-install-uninstall");
}

TEST_F(E2eTest, RestartRefreshesTheSessionAndRemovesAnExpiredInstallation) {
  const std::string cliente = "Cliente Demo 2 Ltda";
  {
    auto wd = start_program();
    ASSERT_TRUE(wd);
    ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "ana-dev-password"));
    ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
    ASSERT_TRUE(wd->click_xpath(row_button_named(cliente, "Instalar")));
    ASSERT_TRUE(wd->wait_for(row_button_named(cliente, "Desinstalar"))) << wd->last_error();
    ASSERT_NO_FATAL_FAILURE(quit_program(wd));
  }
  ASSERT_TRUE(has_nickname_of(certificate_nicknames(sandbox_.nss_dir()), cliente));
  // The installation is twelve hours and a minute old when the program starts again.
  ASSERT_TRUE(query(sandbox_.database(),
                    "UPDATE certificados_instalados SET installed_at = "
                    "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-43260 seconds')",
                    true));
  auto refresh_tokens = query(sandbox_.database(), "SELECT refresh_token FROM auth_session");
  ASSERT_TRUE(refresh_tokens);
  // Exactly one stored session is expected before the restart, so the comparison at the end is
  // between single tokens.
  ASSERT_EQ(refresh_tokens->size(), 1u);
  vendor_->requests();

  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
  EXPECT_EQ(wd->count(kLoginTitle), 0);
  EXPECT_EQ(wd->count(row_button_named(cliente, "Instalar")), 1);
  int refreshes = 0, sign_ins = 0;
  for (const auto& r : vendor_->requests()) {
    if (r["target"] == "/app/auth/refresh-token") ++refreshes;
    if (r["target"] == "/app/auth/sign-in") ++sign_ins;
  }
  // One refresh on restart replaces a new sign-in; the login screen never appears.
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(sign_ins, 1);  // the first run's only
  EXPECT_FALSE(has_nickname_of(certificate_nicknames(sandbox_.nss_dir()), cliente));
  auto rows = installed_rows();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // The stored session was exchanged for a new one.
  auto now_stored = query(sandbox_.database(), "SELECT refresh_token FROM auth_session");
  ASSERT_TRUE(now_stored);
  ASSERT_EQ(now_stored->size(), 1u);
  // The refresh token stored after the restart must differ from the one stored before it.
  EXPECT_NE((*now_stored)[0][0], (*refresh_tokens)[0][0]);
  screenshot(*wd, "e2e-restart-refreshed");
}

TEST_F(E2eTest, SettingsShowTheUserAndSignOutAsksForASignInAgain) {
  {
    auto wd = start_program();
    ASSERT_TRUE(wd);
    ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "ana-dev-password"));
    ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
    ASSERT_TRUE(wd->click_xpath("//button[@aria-label='Configurações']"));
    ASSERT_TRUE(wd->wait_for(text_node("Ana Souza"))) << wd->last_error();
    // Each value and each label must appear exactly once on the settings screen.
    for (const auto& value : {"ana.souza", "org-ostwick", "u-0001"}) EXPECT_EQ(wd->count(text_node(value)), 1) << value;
    for (const auto& label : {"Nome", "Login", "Org ID", "ID"}) EXPECT_EQ(wd->count(text_node(label)), 1) << label;
    ASSERT_TRUE(wd->click_xpath(button_named("Sair")));
    ASSERT_TRUE(wd->wait_for(kLoginTitle)) << wd->last_error();
    EXPECT_TRUE(vendor_->received("POST", "/app/auth/logout"));
    auto stored = query(sandbox_.database(), "SELECT count(*) FROM auth_session");
    ASSERT_TRUE(stored);
    // Signing out leaves no stored session row, which is why the next start below sends no
    // refresh.
    EXPECT_EQ(*stored, (std::vector<Row>{{"0"}}));
    ASSERT_NO_FATAL_FAILURE(quit_program(wd));
  }
  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_TRUE(wd->wait_for(kLoginTitle)) << wd->last_error();
  EXPECT_FALSE(vendor_->received("POST", "/app/auth/refresh-token"));
  screenshot(*wd, "e2e-signed-out-restart");
}

TEST_F(E2eTest, VendorDownAtStartGivesTheLoginScreen) {
  {
    auto wd = start_program();
    ASSERT_TRUE(wd);
    ASSERT_NO_FATAL_FAILURE(sign_in(*wd, "ana.souza", "ana-dev-password"));
    ASSERT_NO_FATAL_FAILURE(expect_list(*wd));
    ASSERT_NO_FATAL_FAILURE(quit_program(wd));
  }
  // Stopped after a good first run, so a session is stored and the next start tries to refresh it.
  vendor_->stop();
  auto wd = start_program();
  ASSERT_TRUE(wd);
  // The refresh at start fails at once (nothing listens), the start completes, no session is held.
  ASSERT_TRUE(wd->wait_for(kLoginTitle, true, 60s)) << wd->last_error();
  // Once the login screen is up, the setup log line must already be in the output or appear within
  // 5 s.
  EXPECT_TRUE(wd->driver().wait_for_line("(run) setup started", 5s)) << wd->driver().all_output();
  screenshot(*wd, "e2e-vendor-down");
}

// A release of 1.1.0 signed with the build's development key by the real release tool, served by
// the vendor; the installer command's first word resolves to a recorder on the PATH.
class UpdateTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    // A fatal failure in the base SetUp leaves no vendor or display, so nothing further is built.
    if (HasFatalFailure()) return;
    release_ = sandbox_.root() / "release";
    fs::create_directories(release_);
    package_ = release_ / "halvern_1.1.0_amd64.deb";
    std::ofstream(package_, std::ios::binary) << "halvern 1.1.0 test package\n";
    int status = 0;
    const std::string out = run_command("HALVERN_BUILD_DIR='" HALVERN_BUILD_DIR "' '" HALVERN_SOURCE_DIR
                                        "/scripts/release' '" + package_.string() +
                                            "' 1.1.0 https://127.0.0.1:8443/downloads 'Correções' 2>&1",
                                        &status);
    // The release tool must succeed; its combined output is shown on failure.
    ASSERT_EQ(status, 0) << out;
    manifest_ = read_file(release_ / "latest.json");

    fs::path bin = sandbox_.root() / "bin";
    fs::create_directories(bin);
    // The recorder writes one argument per line to installer-args. The empty loop leaves $last
    // holding the final argument, the package path, which it then copies to installed.deb.
    std::ofstream(bin / "pkexec") << "#!/bin/sh\n"
                                  << "printf '%s\\n' \"$@\" > '" << (sandbox_.root() / "installer-args").string() << "'\n"
                                  << "for last; do :; done\n"
                                  << "cp \"$last\" '" << (sandbox_.root() / "installed.deb").string() << "'\n";
    ::chmod((bin / "pkexec").c_str(), 0755);
    // Put first on the PATH, so the program's installer command reaches the recorder.
    sandbox_.prepend_path(bin);
  }

  fs::path release_;
  fs::path package_;
  std::string manifest_;
};

TEST_F(UpdateTest, TheOfferInstallsTheSignedPackageAndTheProgramEnds) {
  // Both the manifest and the package are served with status 200, the package with the exact bytes
  // the release tool signed.
  ASSERT_TRUE(vendor_->script("/public/app/latest", json::array({{{"status", 200}, {"body", manifest_}}})));
  ASSERT_TRUE(vendor_->script("/downloads/halvern_1.1.0_amd64.deb",
                              json::array({{{"status", 200}, {"body", read_file(package_)}}})));
  const fs::path exit_status = sandbox_.root() / "exit-status";
  auto wd = start_program(exit_status);
  ASSERT_TRUE(wd);
  const pid_t pid = wd->program_pid();
  // The offer appears at start, before any sign-in; the login screen is checked right after.
  ASSERT_TRUE(wd->wait_for(toast_with("Atualização disponível: v1.1.0"))) << wd->last_error();
  ASSERT_TRUE(wd->wait_for(kLoginTitle)) << wd->last_error();
  screenshot(*wd, "e2e-update-offer");

  ASSERT_TRUE(wd->click_xpath(toast_with("Atualização disponível: v1.1.0") + "//button[normalize-space(.)='Instalar']"));
  // The program must end by itself after "Instalar" is clicked.
  ASSERT_TRUE(wait_process_end(pid, 60s)) << "the program kept running";
  // The wrapper writes the exit code right after the program has ended.
  wd.reset();
  EXPECT_EQ(read_file(exit_status), "0\n");
  const std::string args = read_file(sandbox_.root() / "installer-args");
  // The recorder's lines must be apt-get, install, -y, and a package path under a per-run
  // /tmp/halvern-update-… folder.
  EXPECT_TRUE(std::regex_match(args, std::regex("apt-get\ninstall\n-y\n/tmp/halvern-update-[^/\n]+/halvern-update\\.deb\n")))
      << args;
  // The package handed to the installer is byte for byte the one that was served.
  EXPECT_EQ(read_file(sandbox_.root() / "installed.deb"), read_file(package_));
}

TEST_F(UpdateTest, AChangedPackageIsRefusedAndTheProgramKeepsRunning) {
  std::string changed = read_file(package_);
  // The first byte changes from 'h' to 'H', so the served bytes no longer match what was signed.
  changed[0] = 'H';
  ASSERT_TRUE(vendor_->script("/public/app/latest", json::array({{{"status", 200}, {"body", manifest_}}})));
  ASSERT_TRUE(vendor_->script("/downloads/halvern_1.1.0_amd64.deb", json::array({{{"status", 200}, {"body", changed}}})));
  auto wd = start_program();
  ASSERT_TRUE(wd);
  ASSERT_TRUE(wd->wait_for(toast_with("Atualização disponível: v1.1.0"))) << wd->last_error();
  ASSERT_TRUE(wd->click_xpath(toast_with("Atualização disponível: v1.1.0") + "//button[normalize-space(.)='Instalar']"));
  EXPECT_TRUE(wd->wait_for(toast_with("Falha ao instalar atualização."))) << wd->last_error();
  EXPECT_TRUE(process_alive(wd->program_pid()));
  // The installer was never invoked, even though the package was downloaded, as the next check
  // shows.
  EXPECT_FALSE(fs::exists(sandbox_.root() / "installer-args"));
  EXPECT_TRUE(vendor_->received("GET", "/downloads/halvern_1.1.0_amd64.deb"));
  screenshot(*wd, "e2e-update-refused");
}

}  // namespace
}  // namespace halvern::app_test
