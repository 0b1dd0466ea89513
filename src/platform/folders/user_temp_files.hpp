#pragma once
// Files in the user's private temporary folder: "<system temp dir>/halvern-<uid>", where the
// system temp dir is $TMPDIR when it is an absolute path, else /tmp. The folder is made with mode
// 0700 and is used only while it is a real folder (not a symlink) owned by the current user, so
// no other local user can read, swap or plant files there.
//
// Files are created (or truncated) with O_NOFOLLOW and mode 0600, relative to the opened folder,
// so a link planted under the file's name is never followed.
//
// Every error is the file-system error text ("<strerror> (os error N)").
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace halvern::platform {

// The path of the private folder, created when missing and checked (owner, kind, mode).
std::expected<std::filesystem::path, std::string> user_temp_folder();

// Creates or truncates `file_name` in the private folder and writes `bytes` whole. Returns the
// file's full path. A name that is empty, "." or "..", or that contains "/" or a NUL, is refused
// with EINVAL's text: the file always lands directly in the private folder. A write or close that
// fails removes the file. Until remove_user_temp_file, the process holds a lock on the file that
// keeps remove_stale_user_temp_files (of any process) away from it.
std::expected<std::filesystem::path, std::string> write_user_temp_file(std::string_view file_name,
                                                                       std::span<const std::byte> bytes);

// Deletes `file_name` from the private folder. A file that is not there is an error (ENOENT's
// text); callers that do not care ignore the result.
std::expected<void, std::string> remove_user_temp_file(std::string_view file_name);

// Removes what earlier runs left in the private folder (after a crash or a power cut): every file
// that no running process holds, and any symlink. Called once at start.
std::expected<void, std::string> remove_stale_user_temp_files();

}  // namespace halvern::platform
