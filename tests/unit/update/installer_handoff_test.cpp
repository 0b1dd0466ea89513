/*
 * Tests the installer hand-off in three steps: splitting a configured command into words, writing
 * a downloaded package into a private folder, and running the installer with the package path as
 * its last argument. A recorder script from the test support writes the arguments it gets, one per
 * line, and copies the package it was given, so the tests can compare exactly what was passed.
 */
#include "platform/update/installer_handoff.hpp"
#include "update_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace halvern::platform::update {
namespace {

using testing::TempDir;

// Quotes and backslashes group and escape as a shell would, but $(...), backticks, ';' and '*'
// stay literal words because nothing is expanded.
TEST(SplitCommandWords, SplitsAtBlanksWithQuotesAndNoExpansion) {
  const struct {
    const char* command;
    std::vector<std::string> words;
  } cases[] = {
      {"pkexec apt-get install -y", {"pkexec", "apt-get", "install", "-y"}},
      {"  /usr/bin/tool \t -x  ", {"/usr/bin/tool", "-x"}},
      {"'/opt/my tools/install' \"a \\\"b\\\"\" c\\ d", {"/opt/my tools/install", "a \"b\"", "c d"}},
      {"echo $(id) `id` ;rm *", {"echo", "$(id)", "`id`", ";rm", "*"}},
      {"x ''", {"x", ""}},
  };
  for (const auto& c : cases) {
    const auto words = split_command_words(c.command);
    ASSERT_TRUE(words.has_value()) << c.command;
    EXPECT_EQ(*words, c.words) << c.command;
  }
  // Empty or blank commands, an unclosed quote and a trailing backslash give no words at all.
  for (const char* bad : {"", "   ", "a 'b", "a \"b", "a\\"}) {
    EXPECT_FALSE(split_command_words(bad).has_value()) << bad;
  }
}

TEST(PrivatePackageFile, IsWrittenWholeIntoAPrivateFolderAndRemovedAfterwards) {
  // An embedded NUL followed by 100000 more bytes shows that the file is written whole and not cut
  // at the first zero byte.
  const std::string content = std::string("deb\0bytes", 9) + std::string(100000, 'x');
  std::filesystem::path file;
  std::filesystem::path folder;
  {
    auto package = write_private_package(testing::to_bytes(content), ".deb");
    ASSERT_TRUE(package.has_value()) << package.error();
    file = package->path();
    folder = file.parent_path();
    EXPECT_EQ(file.extension(), ".deb");
    EXPECT_EQ(testing::read_file(file), content);
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // The package object removes both the file and its folder when it goes out of scope at the brace
  // above.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(RunInstaller, PassesTheWordsAndThenThePackageAsOneArgument) {
  TempDir dir;
  const auto recorder = testing::make_installer_recorder(dir);
  // Spaces, ';' and $(...) in the package name must reach the script as one argument, and no
  // "injected" file may appear.
  const auto package = dir / "name with spaces;$(touch injected).deb";
  testing::write_file(package, "payload");

  const auto result = run_installer({recorder.script.string(), "install", "-y"}, package);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(testing::read_file(recorder.record), "install\n-y\n" + package.string() + "\n");
  EXPECT_EQ(testing::read_file(recorder.copy), "payload");
  EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

TEST(RunInstaller, ReportsAFailedStartAnExitCodeAndASignal) {
  TempDir dir;
  // This recorder exits with code 3, which run_installer must report as that exit code.
  const auto failing = testing::make_installer_recorder(dir, 3);
  const auto package = dir / "p.deb";
  testing::write_file(package, "payload");

  auto result = run_installer({failing.script.string()}, package);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the installer \"" + failing.script.string() + "\" failed with exit code 3");

  result = run_installer({(dir / "no-such-installer").string()}, package);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().find("could not be started: No such file or directory") != std::string::npos)
      << result.error();

  const auto killer = dir / "killed.sh";
  // The script kills itself with SIGTERM, which run_installer reports as signal 15.
  testing::write_file(killer, "#!/bin/sh\nkill -TERM $$\n");
  std::filesystem::permissions(killer, std::filesystem::perms::owner_all);
  result = run_installer({killer.string()}, package);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the installer \"" + killer.string() + "\" was ended by signal 15");
}

}  // namespace
}  // namespace halvern::platform::update
