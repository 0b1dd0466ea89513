#include "lib/invoke_handler.hpp"

#include "commands/check_auth.hpp"
#include "lib/command_args.hpp"
#include "lib/command_reply.hpp"
#include "runtime/executor.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <exception>
#include <string_view>

namespace halvern::lib {
namespace {

using runtime::Task;

Task<void> check_auth_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "check_auth_command";
  auto auth_state = shared_object<state::AppAuthState>(call, kName, "authState");
  if (!auth_state) co_return reply_error(call, auth_state.error());
  const bool held = co_await commands::check_auth_command(*auth_state);
  reply_json(call, held ? "true" : "false");
}

using TaskFactory = Task<void> (*)(shell::InvokeCall);

struct CommandEntry {
  std::string_view name;
  TaskFactory task;
};

// The names the page may call, matched whole and case-sensitively. A command joins the table only
// once it exists: an unknown name is answered "not found" by the shell, never with a made-up result.
constexpr std::array kCommands{
    CommandEntry{"check_auth_command", &check_auth_task},
};

// Every call gets exactly one answer, even if a task ends by an exception nobody expected.
Task<void> guarded(TaskFactory task, shell::InvokeCall call) {
  auto reply = call.reply;
  try {
    co_await task(std::move(call));
  } catch (const std::exception& e) {
    spdlog::error("(invoke_handler) command failed unexpectedly: {}", e.what());
    reply->reject(nlohmann::json("internal error").dump());
  }
}

}  // namespace

bool invoke_handler(shell::InvokeCall call) {
  for (const auto& entry : kCommands) {
    if (entry.name == call.command) {
      runtime::spawn_detached(guarded(entry.task, std::move(call)));
      return true;
    }
  }
  return false;
}

}  // namespace halvern::lib
