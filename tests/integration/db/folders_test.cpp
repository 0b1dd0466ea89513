/*
 * Integration tests of the configuration folder and the per-user temporary files, each run inside
 * a TempHome. The UserTempFiles fixture points TMPDIR at the temporary root, so the private folder
 * is root/halvern-<uid> and every file name is resolved in it. Errors are compared as the text the
 * functions return, an OS message followed by its errno. The tests plant symlinks, locks, loose
 * modes and a file-size limit, checking that writes do not follow links, clean up after breaking
 * off and keep their descriptors from child processes, and that the start-up sweep spares locked
 * files.
 */
#include "platform/folders/config_folder.hpp"
#include "platform/folders/user_temp_files.hpp"

#include "db_test_support.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace halvern::platform {
namespace {

using halvern::db::testing::TempHome;

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat, so a symlink reports its own mode rather than its target's; only permission bits are
// kept, and a failed lstat gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ConfigFolder, CreatesTheFolderWithItsParents) {
  TempHome home;
  auto folder = resolve_config_folder();
  ASSERT_TRUE(folder.has_value());
  // Resolved from XDG_CONFIG_HOME, which TempHome set to root/config.
  EXPECT_EQ(*folder, home.config_folder());
  ASSERT_TRUE(create_config_folder(*folder).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_TRUE(create_config_folder(*folder).has_value());  // existing is fine
}

TEST(ConfigFolder, AFileInTheWayIsAnOsError) {
  TempHome home;
  // A plain file named config stands where the parent directory must go, so creation fails with
  // ENOTDIR.
  std::ofstream(home.root() / "config") << "x";
  auto created = create_config_folder(home.config_folder());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "Not a directory (os error 20)");
}

class UserTempFiles : public ::testing::Test {
 protected:
  // home is built before SetUp runs, so its root exists when TMPDIR is set.
  void SetUp() override {
    ::setenv("TMPDIR", home.root().c_str(), 1);
  }
  // TMPDIR is unset, not restored to any earlier value.
  void TearDown() override { ::unsetenv("TMPDIR"); }
  std::filesystem::path folder() const { return home.root() / ("halvern-" + std::to_string(::getuid())); }
  TempHome home;
};

TEST_F(UserTempFiles, WritesTruncatesAndDeletesInAPrivateFolder) {
  auto path = write_user_temp_file("cert-1.pfx", bytes_of("first content, longer"));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, folder() / "cert-1.pfx");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  // The shorter second content must replace the first completely, so the file is truncated rather
  // than overwritten in place.
  ASSERT_TRUE(write_user_temp_file("cert-1.pfx", bytes_of("second")).has_value());
  EXPECT_EQ(read_file(*path), "second");

  ASSERT_TRUE(remove_user_temp_file("cert-1.pfx").has_value());
  EXPECT_FALSE(std::filesystem::exists(*path));
  // A second removal reports ENOENT rather than succeeding.
  EXPECT_EQ(remove_user_temp_file("cert-1.pfx").error(), "No such file or directory (os error 2)");
}

TEST_F(UserTempFiles, NamesOutsideTheFolderAreRefused) {
  // The empty name, the dot entries and any name with a slash are each refused with EINVAL before
  // anything is written.
  for (const char* name : {"", ".", "..", "../escape.pfx", "a/b.pfx"}) {
    auto written = write_user_temp_file(name, bytes_of("x"));
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error(), "Invalid argument (os error 22)");
  }
  EXPECT_FALSE(std::filesystem::exists(home.root() / "escape.pfx"));
}

TEST_F(UserTempFiles, PlantedLinksAreNotFollowed) {
  const auto target = home.root() / "target";
  std::ofstream(target) << "keep";
  // A link in the folder's place.
  std::filesystem::create_symlink(home.root() / "elsewhere", folder());
  std::filesystem::create_directory(home.root() / "elsewhere");
  // Though the link points at a real directory, the write refuses to go through it.
  auto written = write_user_temp_file("x.pfx", bytes_of("data"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  // Removes only the link; the directory it pointed at stays.
  std::filesystem::remove(folder());

  // A link under the file's name inside the real folder.
  ASSERT_TRUE(user_temp_folder().has_value());
  std::filesystem::create_symlink(target, folder() / "y.pfx");
  // The write fails instead of truncating the link's target.
  written = write_user_temp_file("y.pfx", bytes_of("data"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(read_file(target), "keep");
}

// A write that breaks off (here: the file-size limit, as a full disk would) leaves nothing behind.
TEST_F(UserTempFiles, AWriteThatBreaksOffRemovesThePartialFile) {
  ASSERT_TRUE(user_temp_folder().has_value());
  // The saved limit and handler are put back right after the write, before any assertion can
  // return early.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes an over-limit write fail with EFBIG instead of killing the process.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes against a 1000-byte limit, so the write breaks off partway.
  const std::string content(4096, 'p');
  auto written = write_user_temp_file("big.pfx", bytes_of(content));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_FALSE(std::filesystem::exists(folder() / "big.pfx"));
}

// What a crashed run left goes at the next start; a file that a running installation holds, a
// folder and a link's target stay.
TEST_F(UserTempFiles, TheStartUpSweepRemovesWhatNoRunningProcessHolds) {
  ASSERT_TRUE(user_temp_folder().has_value());
  std::ofstream(folder() / "left-by-a-crash.1f2e.pfx") << "pfx bytes";
  std::ofstream(folder() / "half-written.pfx") << "pf";
  const auto target = home.root() / "not-ours";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, folder() / "planted-link");
  std::filesystem::create_directory(folder() / "a-folder");
  // The write leaves a lock on this file, which is what keeps it from the sweep below.
  auto in_use = write_user_temp_file("in-use.pfx", bytes_of("being imported"));
  ASSERT_TRUE(in_use.has_value()) << in_use.error();
  // Another process's installation in progress: a file it holds locked.
  const int other = ::open((folder() / "other-process.pfx").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // A shared lock is enough for the sweep to spare the file.
  ASSERT_EQ(::flock(other, LOCK_SH), 0);

  ASSERT_TRUE(remove_stale_user_temp_files().has_value());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // The two plain leftovers and the link are gone; the directory, the file this process holds and
  // the locked file remain, and the link's target is untouched.
  EXPECT_EQ(left, (std::vector<std::string>{"a-folder", "in-use.pfx", "other-process.pfx"}));
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(read_file(*in_use), "being imported");

  ::close(other);
  // Once its descriptor is closed and the lock released, other-process.pfx goes on the next sweep.
  ASSERT_TRUE(remove_user_temp_file("in-use.pfx").has_value());
  ASSERT_TRUE(remove_stale_user_temp_files().has_value());
  EXPECT_FALSE(std::filesystem::exists(folder() / "other-process.pfx"));
  // A sweep without a folder yet just makes it.
  std::filesystem::remove_all(folder());
  EXPECT_TRUE(remove_stale_user_temp_files().has_value());
}

// Lists /proc/self/fd, which includes the descriptor used to read the listing itself.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// The updater may spawn an installer while a key's file is held: no descriptor of it may pass on.
TEST_F(UserTempFiles, DescriptorsHeldForAFileAreClosedOnExec) {
  // Descriptors open before the write are skipped so only those it left behind are checked.
  const auto before = open_descriptors();
  auto path = write_user_temp_file("held.pfx", bytes_of("key bytes"));
  ASSERT_TRUE(path.has_value()) << path.error();
  int on_the_file = 0;
  for (const int fd : open_descriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor, closed since
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // Every new descriptor must carry FD_CLOEXEC, not just the one on the file.
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " on " << target;
    if (target == *path) ++on_the_file;
  }
  EXPECT_EQ(on_the_file, 1);  // the lock that keeps the sweep away
  ASSERT_TRUE(remove_user_temp_file("held.pfx").has_value());
}

TEST_F(UserTempFiles, AnExistingFolderWithLooseModeIsTightened) {
  // A folder that already exists with mode 0755 is accepted and narrowed to 0700.
  std::filesystem::create_directory(folder());
  ::chmod(folder().c_str(), 0755);
  ASSERT_TRUE(user_temp_folder().has_value());
  EXPECT_EQ(mode_of(folder()), 0700u);
}

}  // namespace
}  // namespace halvern::platform
