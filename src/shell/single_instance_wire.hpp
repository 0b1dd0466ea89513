#pragma once
// What travels on the single-instance socket between two copies of this program: the second start
// sends one JSON object {"cwd": text, "args": [text, ...]} and shuts its side for writing; the
// running instance answers one byte once it has taken the message, and closes without a word when
// it throws the message away.
#include "shell/single_instance.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace halvern::shell::wire {

inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
inline constexpr char kTaken = 'y';

std::string encode(const SecondInstanceMessage& message);
// nullopt when the text is not the object above.
std::optional<SecondInstanceMessage> decode(const std::string& text);

std::string os_error(int err);

// The second start's side: connects, sends the message and waits for the answer, all within `limit`.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const SecondInstanceMessage& message, std::chrono::milliseconds limit);

}  // namespace halvern::shell::wire
