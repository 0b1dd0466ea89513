#include "platform/nss/nss_runtime.hpp"

#include "platform/nss/nss_error.hpp"
#include "platform/nss/nss_handles.hpp"

#include <nss.h>
#include <nssutil.h>
#include <prerror.h>
#include <prio.h>

#include <mutex>

#include <optional>
#include <sys/stat.h>
#include <vector>

namespace halvern::platform::nss {
namespace {

std::shared_mutex g_gate;                   // shared: a lease; exclusive: open or close
std::optional<std::filesystem::path> g_open_dir;  // guarded by g_gate

// Creates the missing folders of the path with mode 0700, as NSS programs do for the user's database.
// Goes through NSPR so that a failure carries an NSPR error for the text.
bool make_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (PR_MkDir(it->c_str(), 0700) != PR_SUCCESS && PR_GetError() != PR_FILE_EXISTS_ERROR) return false;
  }
  return true;
}

std::expected<void, std::string> open_locked(const std::filesystem::path& dir) {
  NSS_InitializePRErrorTable();
  if (!make_private_dirs(dir)) return std::unexpected(last_nss_error_text());
  const std::string config = "sql:" + dir.string();
  if (NSS_InitReadWrite(config.c_str()) != SECSuccess) return std::unexpected(last_nss_error_text());

  // A new key database has no password yet; the empty one lets the keys be used without a prompt,
  // as browsers expect of the user's database.
  SlotPtr slot(PK11_GetInternalKeySlot());
  if (!slot) {
    const auto text = last_nss_error_text();
    NSS_Shutdown();
    return std::unexpected(text);
  }
  if (PK11_NeedUserInit(slot.get()) && PK11_InitPin(slot.get(), nullptr, "") != SECSuccess) {
    const auto text = last_nss_error_text();
    slot.reset();
    NSS_Shutdown();
    return std::unexpected(text);
  }
  g_open_dir = dir;
  return {};
}

std::expected<void, std::string> close_locked() {
  if (!g_open_dir) return {};
  // NSS closes even when it reports references still out (SEC_ERROR_BUSY): the folder is no longer
  // open either way, and the failure is reported.
  const bool closed = NSS_Shutdown() == SECSuccess;
  g_open_dir.reset();
  if (!closed) return std::unexpected(last_nss_error_text());
  return {};
}

}  // namespace

std::expected<NssLease, std::string> acquire_nss_database(const std::filesystem::path& dir) {
  for (;;) {
    {
      std::shared_lock lock(g_gate);
      if (g_open_dir == dir) return NssLease(std::move(lock));
    }
    std::unique_lock lock(g_gate);
    if (g_open_dir == dir) continue;  // another thread opened it meanwhile
    if (auto closed = close_locked(); !closed) return std::unexpected(closed.error());
    if (auto opened = open_locked(dir); !opened) return std::unexpected(opened.error());
  }
}

std::expected<void, std::string> shutdown_nss_database() {
  std::unique_lock lock(g_gate);
  return close_locked();
}

}  // namespace halvern::platform::nss
