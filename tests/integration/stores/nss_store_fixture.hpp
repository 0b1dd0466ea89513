#pragma once
// Each test runs on a fresh HOME, so the store is a new NSS database of its own, and reads what the
// store holds with NSS's own certutil. The store's log lines are captured.
#include "pfx_fixtures.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halvern::test {

class NssStoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The database folder the store is expected to use for this HOME.
  std::filesystem::path db_dir() const { return home_ / ".local" / "share" / "pki" / "nssdb"; }
  const std::filesystem::path& home() const { return home_; }

  // Nicknames of the certificates in the database (certutil -L).
  std::vector<std::string> cert_nicknames(const std::filesystem::path& db) const;
  std::vector<std::string> cert_nicknames() const { return cert_nicknames(db_dir()); }
  // The private keys in the database (certutil -K), one line each.
  std::vector<std::string> key_lines(const std::filesystem::path& db) const;
  std::vector<std::string> key_lines() const { return key_lines(db_dir()); }
  // SHA-1 of the certificate stored under the nickname, as the thumbprint is written.
  std::string stored_fingerprint(const std::string& nickname) const;

  std::string log_out() const;
  std::string log_err() const;
  std::vector<std::string> info_lines() const;

 private:
  std::filesystem::path home_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace halvern::test
