/*
 * Builds the run-time fixtures for the updater tests: a temporary folder removed on destruction, a
 * runner that spawns a program without a shell, file and base64 helpers, minisign keys and
 * signatures made by calling the minisign program, and a shell script that records how the
 * installer was called. Key pairs, signatures and recorder files are placed in a TempDir and go
 * when it is destroyed. make_key_pair must run before sign_file, which needs its secret key file.
 */
#include "update_test_support.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace halvern::platform::update::testing {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the string must be
  // writable and ends up holding the final name.
  std::string pattern = (std::filesystem::temp_directory_path() / "halvern-update-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, so a failed cleanup does not
  // throw out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

int run_command(const std::vector<std::string>& argv) {
  // posix_spawnp takes non-const char pointers, so the words are copied; the copy keeps them alive
  // through the call, and the list ends with the null pointer exec needs.
  std::vector<std::string> words = argv;
  std::vector<char*> raw;
  for (auto& w : words) raw.push_back(w.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input, output and error all go to /dev/null, so tool output does not mix
  // with test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for the program. A spawn failure, a wait failure and a child ended
  // by a signal all give -1.
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string base64(const std::string& data) {
  // sodium_base64_encoded_len counts the terminating NUL, so the buffer is one longer than the
  // encoding; e.g. 3 input bytes give 5, and 4 characters remain after pop_back.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

MinisignKeyPair make_key_pair(const TempDir& dir, const std::string& name) {
  // The encoded field starts empty and is filled once minisign has written the public key file.
  MinisignKeyPair keys{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W makes the secret key without a password, so sign_file can later sign without a prompt.
  if (run_command({"minisign", "-G", "-W", "-p", keys.public_file.string(), "-s", keys.secret_file.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  keys.encoded_public_file = base64(read_file(keys.public_file));
  return keys;
}

std::string sign_file(const MinisignKeyPair& keys, const std::filesystem::path& file, const SignOptions& options) {
  const auto signature = file.string() + ".minisig";
  // -x names the signature file, written beside the input, and -t sets the trusted comment; with
  // legacy set, -l is inserted right after -S.
  std::vector<std::string> argv{"minisign", "-S", "-s", keys.secret_file.string(), "-m", file.string(),
                                "-x", signature, "-t", options.trusted_comment};
  if (options.legacy) argv.insert(argv.begin() + 2, "-l");
  if (run_command(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_file(signature);
}

InstallerRecorder make_installer_recorder(const TempDir& dir, int exit_code) {
  InstallerRecorder recorder{dir / "record-installer.sh", dir / "installer-args.txt", dir / "installed.deb"};
  // The script writes one argument per line to the record file, loops over the arguments to leave
  // the last one in $last, copies that file aside and exits with the chosen code. The paths are
  // put inside single quotes, so they must not contain a single quote.
  write_file(recorder.script, fmt::format("#!/bin/sh\n"
                                          "for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > '{}'\n"
                                          "for last in \"$@\"; do :; done\n"
                                          "cp -- \"$last\" '{}'\n"
                                          "exit {}\n",
                                          recorder.record.string(), recorder.copy.string(), exit_code));
  // owner_all replaces the mode with read, write and execute for the owner only, which is enough
  // for the tests to run the script.
  std::filesystem::permissions(recorder.script, std::filesystem::perms::owner_all);
  return recorder;
}

}  // namespace halvern::platform::update::testing
