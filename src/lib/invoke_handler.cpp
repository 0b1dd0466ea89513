/*
 * Routes page invocations by command name to coroutine tasks. invoke_handler finds the name in
 * kCommands and spawns that task detached, wrapped in guarded, then reports whether the name was
 * known. Each task decodes its arguments first, then looks up shared objects in a fixed order, and
 * the first failure is sent back through reply_error. Otherwise the task awaits the command and
 * sends its outcome through reply_outcome, so the page receives either JSON text or an error
 * string.
 */
#include "lib/invoke_handler.hpp"

#include "api/records.hpp"
#include "commands/change_password.hpp"
#include "commands/check_auth.hpp"
#include "commands/get_certificados.hpp"
#include "commands/get_user.hpp"
#include "commands/install_cert.hpp"
#include "commands/sign_in.hpp"
#include "commands/sign_out.hpp"
#include "commands/uninstall_cert.hpp"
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

using api::ApiClient;
using db::DbClient;
using state::AppAuthState;
using stores::StoresClient;

// Sends a command's outcome: its value as JSON text, or its error text as a JSON string.
template <typename T, typename Write>
void reply_outcome(const shell::InvokeCall& call, const std::expected<T, std::string>& outcome, Write write) {
  // A failed outcome sends its text and stops. A void outcome answers the JSON text "null", and
  // any other outcome is serialized by write.
  if (!outcome) return reply_error(call, outcome.error());
  if constexpr (std::is_void_v<T>) {
    reply_json(call, "null");
  } else {
    reply_json(call, write(*outcome));
  }
}

// Passed for void outcomes only; the void branch of reply_outcome never calls it.
constexpr auto no_value = [] {};

// The argument is decoded first, then the shared objects are looked up in the table's order; the
// first failure is the answer and the command does not run.
#define HALVERN_TRY_ARG(var, expr)                     \
  auto var = (expr);                                   \
  if (!var) co_return reply_error(call, var.error())

Task<void> sign_in_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "sign_in_command";
  // The dto is decoded before any shared object is looked up, so a bad dto is reported even when
  // state is also missing.
  HALVERN_TRY_ARG(value, argument_value(call, kName, "dto"));
  auto dto = api::sign_in_dto_from_json(*value);
  // The decoder's message is wrapped as an argument error for key "dto".
  if (!dto) co_return reply_error(call, invalid_args_text(kName, "dto", dto.error()));
  HALVERN_TRY_ARG(api_client, shared_object<ApiClient>(call, kName, "apiClient"));
  HALVERN_TRY_ARG(db_client, shared_object<DbClient>(call, kName, "dbClient"));
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  auto outcome = co_await commands::sign_in_command(std::move(*dto), *api_client, *db_client, *auth_state);
  reply_outcome(call, outcome, [](const api::AppUserDto& user) { return api::to_json_text(user); });
}

Task<void> sign_out_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "sign_out_command";
  // The lookup order decides which error wins when several objects are absent. Here dbClient is
  // checked before apiClient, unlike get_certificados_task.
  HALVERN_TRY_ARG(db_client, shared_object<DbClient>(call, kName, "dbClient"));
  HALVERN_TRY_ARG(api_client, shared_object<ApiClient>(call, kName, "apiClient"));
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  auto outcome = co_await commands::sign_out_command(*db_client, *api_client, *auth_state);
  reply_outcome(call, outcome, no_value);
}

Task<void> get_user_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "get_user_command";
  HALVERN_TRY_ARG(api_client, shared_object<ApiClient>(call, kName, "apiClient"));
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  auto outcome = co_await commands::get_user_command(*api_client, *auth_state);
  reply_outcome(call, outcome, [](const api::AppUserDto& user) { return api::to_json_text(user); });
}

Task<void> check_auth_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "check_auth_command";
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  const bool held = co_await commands::check_auth_command(*auth_state);
  // check_auth has no error path of its own: the answer is always the JSON boolean text.
  reply_json(call, held ? "true" : "false");
}

Task<void> install_cert_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "install_cert_command";
  // certId must be a JSON string. Example: {"certId": 5} answers "invalid args `certId` for
  // command `install_cert_command`: invalid type: integer `5`, expected a string".
  HALVERN_TRY_ARG(cert_id, text_argument(call, kName, "certId"));
  HALVERN_TRY_ARG(api_client, shared_object<ApiClient>(call, kName, "apiClient"));
  HALVERN_TRY_ARG(db_client, shared_object<DbClient>(call, kName, "dbClient"));
  HALVERN_TRY_ARG(stores, shared_object<StoresClient>(call, kName, "stores"));
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  auto outcome =
      co_await commands::install_cert_command(std::move(*cert_id), *api_client, *db_client, *stores, *auth_state);
  reply_outcome(call, outcome, no_value);
}

Task<void> uninstall_cert_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "uninstall_cert_command";
  HALVERN_TRY_ARG(cert_id, text_argument(call, kName, "certId"));
  HALVERN_TRY_ARG(db_client, shared_object<DbClient>(call, kName, "dbClient"));
  HALVERN_TRY_ARG(stores, shared_object<StoresClient>(call, kName, "stores"));
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  auto outcome = co_await commands::uninstall_cert_command(std::move(*cert_id), *db_client, *stores, *auth_state);
  reply_outcome(call, outcome, no_value);
}

Task<void> change_password_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "change_password_command";
  HALVERN_TRY_ARG(new_password, text_argument(call, kName, "newPassword"));
  HALVERN_TRY_ARG(api_client, shared_object<ApiClient>(call, kName, "apiClient"));
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  auto outcome = co_await commands::change_password_command(std::move(*new_password), *api_client, *auth_state);
  reply_outcome(call, outcome, no_value);
}

Task<void> get_certificados_task(shell::InvokeCall call) {
  constexpr std::string_view kName = "get_certificados_command";
  HALVERN_TRY_ARG(api_client, shared_object<ApiClient>(call, kName, "apiClient"));
  HALVERN_TRY_ARG(db_client, shared_object<DbClient>(call, kName, "dbClient"));
  HALVERN_TRY_ARG(auth_state, shared_object<AppAuthState>(call, kName, "authState"));
  auto outcome = co_await commands::get_certificados_command(*api_client, *db_client, *auth_state);
  // A generic lambda lets the list type be inferred from get_certificados_command's result.
  reply_outcome(call, outcome, [](const auto& list) { return commands::to_json_text(list); });
}

#undef HALVERN_TRY_ARG

using TaskFactory = Task<void> (*)(shell::InvokeCall);

// Pairs the name the page sends with the task that serves it.
struct CommandEntry {
  std::string_view name;
  TaskFactory task;
};

// The names the page may call, matched whole and case-sensitively, in this order.
constexpr std::array kCommands{
    CommandEntry{"sign_in_command", &sign_in_task},
    CommandEntry{"sign_out_command", &sign_out_task},
    CommandEntry{"get_user_command", &get_user_task},
    CommandEntry{"check_auth_command", &check_auth_task},
    CommandEntry{"install_cert_command", &install_cert_task},
    CommandEntry{"uninstall_cert_command", &uninstall_cert_task},
    CommandEntry{"change_password_command", &change_password_task},
    CommandEntry{"get_certificados_command", &get_certificados_task},
};

// Every call gets exactly one answer, even if a task ends by an exception nobody expected.
Task<void> guarded(TaskFactory task, shell::InvokeCall call) {
  // The reply handle is copied before call is moved into the task, so the catch block can still
  // answer.
  auto reply = call.reply;
  try {
    co_await task(std::move(call));
  } catch (const std::exception& e) {
    spdlog::error("(invoke_handler) command failed unexpectedly: {}", e.what());
    // The page gets only the fixed text "internal error"; the exception's message goes to the log
    // alone.
    reply->reject(nlohmann::json("internal error").dump());
  }
}

}  // namespace

// Compares each entry in turn. false means the name is unknown, no task is spawned and no answer
// is sent here. true means the task has started, not that it has finished.
bool invoke_handler(shell::InvokeCall call) {
  for (const auto& entry : kCommands) {
    if (entry.name == call.command) {
      // Detached: invoke_handler returns at once, and the answer is sent later from the task.
      runtime::spawn_detached(guarded(entry.task, std::move(call)));
      return true;
    }
  }
  return false;
}

}  // namespace halvern::lib
