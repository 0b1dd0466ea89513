/*
 * SetUp gives each test a new temporary HOME with XDG_DATA_HOME unset, and points the default
 * spdlog logger at two temporary files standing for stdout and stderr. The helpers read the store
 * back by running certutil on the database and parsing its text output, and they read the log
 * files back in full. TearDown closes the NSS database first, then restores the previous logger,
 * closes the files and removes the HOME folder.
 */
#include "nss_store_fixture.hpp"

#include "platform/nss/nss_runtime.hpp"
#include "util/logging.hpp"

#include <cstdlib>
#include <sstream>

namespace halvern::test {
namespace {

// Flushes so lines the logger has buffered reach the file, then reads from the start; each call
// therefore returns everything written so far, not just what is new.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Only trailing spaces and newlines are removed; leading text and inner spaces stay as they are.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

void NssStoreTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvern-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  home_ = tmpl;
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  out_ = std::tmpfile();
  err_ = std::tmpfile();
  // The logger in place before the test is kept so TearDown can put it back.
  previous_ = spdlog::default_logger();
  spdlog::set_default_logger(util::make_std_streams_logger(out_, err_));
}

void NssStoreTest::TearDown() {
  // Closing NSS fails while any slot or certificate reference is still out: a leak shows here.
  auto closed = platform::nss::shutdown_nss_database();
  EXPECT_TRUE(closed.has_value()) << "NSS closed with references still out: " << closed.error();
  spdlog::set_default_logger(previous_);
  std::fclose(out_);
  std::fclose(err_);
  std::error_code ec;
  // Some tests leave the HOME tree read-only, so owner access is restored first or remove_all
  // could not descend; both calls report through ec and never throw.
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(home_, ec);
}

std::vector<std::string> NssStoreTest::cert_nicknames(const std::filesystem::path& db) const {
  std::istringstream lines(run_command("certutil -L -d " + shell_quote("sql:" + db.string())));
  std::vector<std::string> names;
  bool in_body = false;
  for (std::string line; std::getline(lines, line);) {
    if (!in_body) {
      // Every line up to and including the trust column heading is header and is skipped.
      in_body = line.find("SSL,S/MIME,JAR/XPI") != std::string::npos;
      continue;
    }
    line = trim(line);
    if (line.empty()) continue;
    // The nickname is everything before the last space. A line such as "Cliente Final   u,u,u" is
    // cut before "u,u,u" and trimmed to "Cliente Final", so nicknames that contain spaces survive.
    const auto cut = line.find_last_of(' ');  // the trust attributes close the line
    names.push_back(trim(line.substr(0, cut)));
  }
  return names;
}

std::vector<std::string> NssStoreTest::key_lines(const std::filesystem::path& db) const {
  // stdin comes from /dev/null so a password prompt cannot wait for input, and a non-zero exit is
  // tolerated while its output is still parsed.
  std::istringstream lines(
      run_command("certutil -K -d " + shell_quote("sql:" + db.string()) + " </dev/null", true));
  std::vector<std::string> keys;
  for (std::string line; std::getline(lines, line);) {
    // Only lines starting with "<" are counted as key entries; headers and messages are ignored.
    if (line.rfind("<", 0) == 0) keys.push_back(trim(line));
  }
  return keys;
}

std::string NssStoreTest::stored_fingerprint(const std::string& nickname) const {
  // The certificate is exported as PEM (-a) into a file in this test's HOME, so the fingerprint is
  // taken the same way as for the fixture files.
  const auto pem = home_ / "stored.pem";
  run_command("certutil -L -d " + shell_quote("sql:" + db_dir().string()) + " -n " + shell_quote(nickname) +
              " -a > " + shell_quote(pem.string()));
  return PfxFixtures::fingerprint(pem);
}

std::string NssStoreTest::log_out() const { return read_all(out_); }
std::string NssStoreTest::log_err() const { return read_all(err_); }

std::vector<std::string> NssStoreTest::info_lines() const {
  std::istringstream lines(log_out());
  std::vector<std::string> infos;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("] [info] ");
    // The nine characters of "] [info] " are skipped, which leaves the message text, such as
    // "(LocalCertStore::install) ...", without its timestamp or logger name.
    if (at != std::string::npos) infos.push_back(line.substr(at + 9));
  }
  return infos;
}

}  // namespace halvern::test
