#pragma once
// NSS is one per process: it is opened on the user's database the first time a store is needed and
// stays open. A lease keeps it open (and on the same database) while a call uses its objects;
// several leases may be out at once, on any threads.
#include <expected>
#include <filesystem>
#include <shared_mutex>
#include <string>

namespace halvern::platform::nss {

class NssLease {
 public:
  explicit NssLease(std::shared_lock<std::shared_mutex> lock) : lock_(std::move(lock)) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Opens NSS read-write on the database folder "sql:<dir>" unless it is open there already, creating
// the folder (mode 0700) and an empty-password database when missing. When NSS is open on another
// folder (the user's HOME changed) it is closed first, once the leases on it are returned.
std::expected<NssLease, std::string> acquire_nss_database(const std::filesystem::path& dir);

// Closes NSS when it is open, once the outstanding leases are returned; safe to call repeatedly and
// from any thread. NSS is closed afterwards in any case; the error text says that references to its
// objects were still out (a leak).
std::expected<void, std::string> shutdown_nss_database();

}  // namespace halvern::platform::nss
