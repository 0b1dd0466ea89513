/*
 * Tests for command dispatch. invoke_handler takes an InvokeCall (name, payload, reply sink, state
 * registry), routes names it knows, reads their arguments, checks the session and answers through
 * the reply. Fixture registers a fresh AppAuthState and an ApiClient built on the same access and
 * crypto token locks, so commands find both shared objects. RecordingReply stores each answer as
 * an Answer: a resolved flag plus the JSON text of the value or the error. The tests pin exact
 * error texts, the rule that argument errors come before the session check, and one answer per
 * call under concurrency.
 */
#include "api/clients/api_client.hpp"
#include "lib/command_args.hpp"
#include "lib/command_reply.hpp"
#include "lib/invoke_handler.hpp"
#include "runtime/executor.hpp"
#include "state/app_auth_state.hpp"
#include "../../support/recording_reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using halvern::shell::BytesPayload;
using halvern::shell::InvokeCall;
using halvern::shell::JsonPayload;
using halvern::shell::Payload;
using halvern::shell::StateRegistry;
using halvern::testing::Answer;
using halvern::testing::RecordingReply;

// Each test builds its own Fixture, so session state never crosses tests.
struct Fixture {
  std::shared_ptr<StateRegistry> registry = std::make_shared<StateRegistry>();
  std::shared_ptr<halvern::state::AppAuthState> auth = halvern::state::AppAuthState::create();
  Fixture() {
    // The client is created from the auth state's own token locks, so commands that use either
    // object see one session.
    registry->manage(auth);
    // Nothing connects at creation; no test here reaches the vendor.
    auto api = halvern::api::ApiClient::create("https://127.0.0.1:9", auth->access_token, auth->crypto_token);
    registry->manage(*api);
  }

  // Dispatches; nullopt when the dispatcher did not take the call.
  std::optional<Answer> call(std::string name, Payload payload = JsonPayload{"{}"}) {
    // A fresh reply per call keeps the answers of separate calls apart.
    auto reply = std::make_shared<RecordingReply>();
    // false means the name is not in the dispatcher's table; the reply is then not waited on.
    if (!halvern::lib::invoke_handler(InvokeCall{std::move(name), std::move(payload), reply, registry})) {
      return std::nullopt;
    }
    // Blocks until the command answers and returns what the reply recorded.
    return reply->wait();
  }
};

TEST(Dispatch, CheckAuthAnswersTheSessionState) {
  Fixture f;
  // A fresh state holds no access token, so the resolved answer is the JSON text false.
  EXPECT_EQ(f.call("check_auth_command"), (Answer{true, "false"}));
  // Extra keys and a bytes payload are ignored: the command reads no argument.
  EXPECT_EQ(f.call("check_auth_command", JsonPayload{R"({"x":1})"}), (Answer{true, "false"}));
  EXPECT_EQ(f.call("check_auth_command", BytesPayload{{1, 2}}), (Answer{true, "false"}));
  // block_on runs the coroutine to its end. It takes the access token's write lock and stores an
  // empty string.
  halvern::runtime::block_on([](auto auth) -> halvern::runtime::Task<void> {
    auto guard = co_await auth->access_token->write();
    *guard = "";
  }(f.auth));
  // An empty access token still counts as a held session, so the answer turns to true.
  EXPECT_EQ(f.call("check_auth_command"), (Answer{true, "true"}));
}

TEST(Dispatch, NamesOutsideTheTableAreNotTaken) {
  Fixture f;
  // Names match exactly. A different case, a trailing space, a shortened name, an empty name and a
  // plugin-style name are all refused.
  for (const char* name : {"Check_auth_command", "CHECK_AUTH_COMMAND", "check_auth_command ",
                           "check_auth", "", "plugin:app|version"}) {
    EXPECT_EQ(f.call(name), std::nullopt) << name;
  }
}

// Each expected rejection is "invalid args `<param>` for command `<name>`: " followed by the
// reader's message. Keys are case-sensitive, so "newpassword" does not satisfy newPassword.
TEST(Dispatch, ArgumentErrorsComeBeforeTheSessionCheck) {
  Fixture f;  // no session held, so a command that ran would answer SESSION_EXPIRED
  const std::string install = "invalid args `certId` for command `install_cert_command`: ";
  const std::string sign_in = "invalid args `dto` for command `sign_in_command`: ";
  struct Case {
    std::string name;
    Payload payload;
    std::string rejection;
  };
  const Case cases[] = {
      {"install_cert_command", JsonPayload{"{}"},
       install + "command install_cert_command missing required key certId"},
      {"install_cert_command", JsonPayload{R"({"certId":7})"}, install + "invalid type: integer `7`, expected a string"},
      {"uninstall_cert_command", BytesPayload{{1}},
       "invalid args `certId` for command `uninstall_cert_command`: command uninstall_cert_command expected a value "
       "for key certId but the IPC call used a bytes payload"},
      {"change_password_command", JsonPayload{R"({"newpassword":"x"})"},
       "invalid args `newPassword` for command `change_password_command`: command change_password_command missing "
       "required key newPassword"},
      {"sign_in_command", JsonPayload{"{}"}, sign_in + "command sign_in_command missing required key dto"},
  };
  for (const auto& c : cases) {
    auto answer = f.call(c.name, c.payload);
    ASSERT_TRUE(answer) << c.name;
    // The expected text goes through nlohmann::json(...).dump() so that its quotes and escapes
    // match the JSON the reply carries.
    EXPECT_EQ(*answer, (Answer{false, nlohmann::json(c.rejection).dump()})) << c.name;
  }
  // The record reader's own message follows the prefix for a dto that is not a SignInDto.
  for (const char* dto : {R"({"login":"a","password":"b"})", R"(["a","b"])", R"(5)", R"(null)"}) {
    // Wraps each bad value as {"dto":...}. Wrong keys, an array, a number and null all fail the
    // SignInDto read.
    auto answer = f.call("sign_in_command", JsonPayload{std::string(R"({"dto":)") + dto + "}"});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->resolved);
    // rfind(sign_in, 0) == 0 checks only the prefix; the reader's message after it is left
    // unpinned.
    EXPECT_EQ(nlohmann::json::parse(answer->json_text).get<std::string>().rfind(sign_in, 0), 0u) << answer->json_text;
  }
}

// With no session, both commands answer the JSON string "SESSION_EXPIRED". The payload holds valid
// certId and newPassword values, so the argument check passes first.
TEST(Dispatch, SessionExpiredArrivesAsExactlyThatString) {
  Fixture f;
  for (const char* name : {"get_user_command", "change_password_command"}) {
    auto answer = f.call(name, JsonPayload{R"({"certId":"1","newPassword":"p"})"});
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(*answer, (Answer{false, R"("SESSION_EXPIRED")"})) << name;
  }
}

TEST(Dispatch, ErrorTextsThatAreNotUtf8ArriveReplaced) {
  auto reply = std::make_shared<RecordingReply>();
  // reply_error is called directly with a null registry. The message holds the bytes 0xFF and
  // 0xFE, which are not valid UTF-8.
  halvern::lib::reply_error(InvokeCall{"install_cert_command", JsonPayload{"{}"}, reply, nullptr},
                            "open /tmp/\xff\xfe/1.pfx: No such file or directory (os error 2)");
  auto answer = reply->wait();
  ASSERT_TRUE(answer);
  // Each invalid byte becomes one U+FFFD (EF BF BD), so the two bytes give two replacement
  // characters.
  EXPECT_EQ(*answer, (Answer{false, "\"open /tmp/\xef\xbf\xbd\xef\xbf\xbd/1.pfx: No such file or directory (os error 2)\""}));
}

// The registry is empty, so check_auth_command is taken but fails. Its message names the field
// authState and the command.
TEST(Dispatch, MissingSharedObjectNamesParameterAndCommand) {
  auto reply = std::make_shared<RecordingReply>();
  ASSERT_TRUE(halvern::lib::invoke_handler(
      InvokeCall{"check_auth_command", JsonPayload{"{}"}, reply, std::make_shared<StateRegistry>()}));
  auto answer = reply->wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->json_text, "\"state not managed for field `authState` on command `check_auth_command`\"");
}

// text_argument reads one string key from a JSON object payload. These calls carry no reply and no
// registry because only the payload is read. Arrays, bare strings and a differently cased key all
// report the key as missing. Wrong-typed values give a type message, and a bytes payload gets its
// own text.
TEST(CommandArgs, TextArgumentErrors) {
  struct Case {
    Payload payload;
    std::string expected;  // the value, or the error text
    bool ok;
  };
  const std::string prefix = "invalid args `certId` for command `install_cert_command`: ";
  const Case cases[] = {
      {JsonPayload{R"({"certId":"abc","other":5})"}, "abc", true},
      {JsonPayload{R"({})"}, prefix + "command install_cert_command missing required key certId", false},
      {JsonPayload{R"([1,2])"}, prefix + "command install_cert_command missing required key certId", false},
      {JsonPayload{R"("text")"}, prefix + "command install_cert_command missing required key certId", false},
      {JsonPayload{R"({"CertId":"abc"})"}, prefix + "command install_cert_command missing required key certId", false},
      {JsonPayload{R"({"certId":5})"}, prefix + "invalid type: integer `5`, expected a string", false},
      {JsonPayload{R"({"certId":null})"}, prefix + "invalid type: null, expected a string", false},
      {JsonPayload{R"({"certId":{"a":1}})"}, prefix + "invalid type: map, expected a string", false},
      {BytesPayload{{0x41}},
       prefix + "command install_cert_command expected a value for key certId but the IPC call used a bytes payload",
       false},
  };
  for (const auto& c : cases) {
    InvokeCall call{"install_cert_command", c.payload, nullptr, nullptr};
    auto result = halvern::lib::text_argument(call, "install_cert_command", "certId");
    ASSERT_EQ(result.has_value(), c.ok) << c.expected;
    // Compares the value on success and the error text on failure.
    EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
  }
}

// All 100 calls are dispatched before any is awaited. Each reply must then hold exactly one
// answer: none dropped and none answered twice.
TEST(Dispatch, ConcurrentCallsEachAnsweredOnce) {
  Fixture f;
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < 100; ++i) {
    auto reply = std::make_shared<RecordingReply>();
    replies.push_back(reply);
    ASSERT_TRUE(halvern::lib::invoke_handler(InvokeCall{"check_auth_command", JsonPayload{"{}"}, reply, f.registry}));
  }
  for (auto& r : replies) {
    ASSERT_TRUE(r->wait());
    EXPECT_EQ(r->answers(), 1);
  }
}

}  // namespace
