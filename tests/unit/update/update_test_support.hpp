#pragma once
// Fixtures the updater tests make at run time: temporary folders, minisign key pairs and signatures
// made by the real minisign command, and a recorder that stands in for the installer.
#include "platform/update/fetcher.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace halvern::platform::update::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program directly (no shell) with its standard output and error discarded; the exit code.
int run_command(const std::vector<std::string>& argv);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
Bytes to_bytes(const std::string& text);
std::string base64(const std::string& data);

struct MinisignKeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string encoded_public_file;  // base64 of the public-key file, as the updater is configured
};

MinisignKeyPair make_key_pair(const TempDir& dir, const std::string& name);

struct SignOptions {
  bool legacy = false;
  std::string trusted_comment = "timestamp:1700000000\tfile:halvern.deb";
};

// Signs `file` with `keys` and answers the signature file's text.
std::string sign_file(const MinisignKeyPair& keys, const std::filesystem::path& file, const SignOptions& options = {});

// A script that writes each argument it gets on a line of `record` and copies its last argument to
// `copy`, then exits with `exit_code`.
struct InstallerRecorder {
  std::filesystem::path script;
  std::filesystem::path record;
  std::filesystem::path copy;
  bool ran() const { return std::filesystem::exists(record); }
};

InstallerRecorder make_installer_recorder(const TempDir& dir, int exit_code = 0);

}  // namespace halvern::platform::update::testing
