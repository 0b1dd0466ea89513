// Sign-in, sign-out, the user record and the password change, driven through the dispatcher against
// the dev vendor, a real database file and the real session state.
#include "api/token_expiry.hpp"
#include "command_harness.hpp"
#include "util/rfc3339.hpp"

#include <nlohmann/json.hpp>

namespace halvern::cmdtest {
namespace {

using dev_vendor::FaultStep;
using nlohmann::json;
namespace data = dev_vendor::data;

const Answer kNull{true, "null"};
const Answer kSessionExpired{false, R"("SESSION_EXPIRED")"};
const Answer kRequestError{false, R"("Request Error")"};
const Answer kDatabaseError{false, R"("Database Error")"};

Answer rejected(const std::string& text) { return Answer{false, json(text).dump()}; }

std::string jwt_with_payload(const json& payload) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload.dump()) + ".c2ln";
}

std::string sign_in_args(std::string_view login, std::string_view password) {
  return json{{"dto", {{"login", login}, {"password", password}, {"orgCodigo", data::kOrgCodigo}}}}.dump();
}

std::string user_json(const data::DemoUser& user, bool redefinir) {
  return nlohmann::ordered_json{{"id", user.id},       {"ativo", user.ativo},   {"nome", user.nome},
                                {"login", user.login}, {"orgId", data::kOrgId}, {"redefinirSenhaNoLogin", redefinir}}
      .dump();
}

// The tokens answer of a sign-in whose refresh token is the given text.
FaultStep tokens_answer(const std::string& refresh_token) {
  return FaultStep::with_body(json{{"accessToken", "at.scripted-access"},
                                   {"refreshToken", refresh_token},
                                   {"cryptoToken", "ct.scripted-crypto"}}
                                  .dump());
}

class SessionCommands : public CommandTest {
 protected:
  std::string url(const std::string& path) { return vendor().base_url() + path; }

  struct Snapshot {
    std::optional<std::string> access, crypto;
    std::optional<db::AuthSession> row;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() { return Snapshot{access_token(), crypto_token(), stored_session()}; }
};

TEST_F(SessionCommands, SignInStoresTheSessionHoldsTheTokensAndAnswersTheUser) {
  const auto& user = ana();
  remember_secret(std::string(user.password));
  const Answer answer = call("sign_in_command", sign_in_args(user.login, user.password));
  EXPECT_EQ(answer, (Answer{true, user_json(user, false)}));

  const auto row = stored_session();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->expires_at, api::extract_token_expiry(row->refresh_token).value());
  const auto access = access_token();
  ASSERT_TRUE(access.has_value());
  EXPECT_TRUE(crypto_token().has_value());

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /app/auth/sign-in");
  EXPECT_EQ(seen[0].authorization, std::nullopt);
  EXPECT_EQ(seen[0].crypto_token, std::nullopt);
  EXPECT_EQ(json::parse(seen[0].body),
            (json{{"login", user.login}, {"password", user.password}, {"orgCodigo", data::kOrgCodigo}}));
  // The user lookup already carries the access token just written.
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /app/user/me");
  EXPECT_EQ(seen[1].authorization, "Bearer " + *access);

  const std::vector<std::string> expected = {
      "(AuthApiClient::sign_in) POST " + url("/app/auth/sign-in"),
      "(AuthApiClient::sign_in) POST " + url("/app/auth/sign-in") + ": success",
      "(AuthSessionRepository::upsert_session) expires_at=" + row->expires_at,
      "(AuthSessionRepository::upsert_session) session saved successfully",
      "(UserApiClient::get_me) GET " + url("/app/user/me"),
      "(UserApiClient::get_me) success",
  };
  EXPECT_EQ(lines_of(log_texts(), {"AuthApiClient::sign_in", "AuthSessionRepository::upsert_session",
                                   "UserApiClient::get_me"}),
            expected);
  EXPECT_TRUE(session_held());
}

struct SignInFailure {
  std::string name;
  std::function<void(CommandTest&)> arrange;  // scripts the fault before the call
  std::string password;                       // the password typed
  std::string answer;                         // the rejection text
};

class SignInFailures : public SessionCommands, public ::testing::WithParamInterface<SignInFailure> {};

// Each failure before the tokens are written leaves the program exactly as it was: from an empty
// start nothing is stored or held, and a session held before the call is still stored and held.
TEST_P(SignInFailures, LeaveTheSessionAsItWas) {
  const auto& failure = GetParam();
  const auto& user = ana();
  remember_secret(failure.password);

  const Snapshot empty = snapshot();
  failure.arrange(*this);
  EXPECT_EQ(call("sign_in_command", sign_in_args(user.login, failure.password)), rejected(failure.answer));
  EXPECT_EQ(snapshot(), empty);
  EXPECT_FALSE(session_held());

  exec_sql("DROP TRIGGER IF EXISTS refuse_session");
  sign_in(user);
  const Snapshot held = snapshot();
  ASSERT_TRUE(held.row.has_value());
  failure.arrange(*this);
  EXPECT_EQ(call("sign_in_command", sign_in_args(user.login, failure.password)), rejected(failure.answer));
  EXPECT_EQ(snapshot(), held);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SignInFailures,
    ::testing::Values(
        SignInFailure{"WrongPassword", [](CommandTest&) {}, "not-anas-password", "Request Error"},
        SignInFailure{"UnreadableRefreshToken",
                      [](CommandTest&) { ASSERT_TRUE(vendor().script("/app/auth/sign-in", {tokens_answer("not a token")})); },
                      std::string(data::kUsers[0].password), api::extract_token_expiry("not a token").error()},
        SignInFailure{"RefreshTokenWithoutExp",
                      [](CommandTest&) {
                        ASSERT_TRUE(vendor().script("/app/auth/sign-in",
                                                    {tokens_answer(jwt_with_payload(json{{"sub", "u-0001"}}))}));
                      },
                      std::string(data::kUsers[0].password),
                      api::extract_token_expiry(jwt_with_payload(json{{"sub", "u-0001"}})).error()},
        SignInFailure{"TheSessionCannotBeStored",
                      [](CommandTest& t) {
                        static_cast<SessionCommands&>(t).exec_sql(
                            "CREATE TRIGGER refuse_session BEFORE INSERT ON auth_session "
                            "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
                      },
                      std::string(data::kUsers[0].password), "Database Error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionCommands, AFailedUserLookupLeavesTheNewSessionInForce) {
  const auto& user = ana();
  ASSERT_TRUE(vendor().script("/app/user/me", {FaultStep::with_status(401)}));
  remember_secret(std::string(user.password));
  EXPECT_EQ(call("sign_in_command", sign_in_args(user.login, user.password)), kRequestError);

  EXPECT_TRUE(session_held());
  const auto row = stored_session();
  ASSERT_TRUE(row.has_value());
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authorization, "Bearer " + access_token().value());
  // The new session works: the next command is served with it.
  EXPECT_EQ(call("get_user_command"), (Answer{true, user_json(user, false)}));
}

TEST_F(SessionCommands, SignInOverAHeldSessionReplacesBothTokensAndTheRow) {
  sign_in(ana());
  const Snapshot first = snapshot();
  const auto& bruno = data::kUsers[1];
  remember_secret(std::string(bruno.password));
  // A forced password change is the interface's decision: the record is answered as it is.
  EXPECT_EQ(call("sign_in_command", sign_in_args(bruno.login, bruno.password)), (Answer{true, user_json(bruno, true)}));
  const Snapshot second = snapshot();
  ASSERT_TRUE(second.access && second.crypto && second.row);
  EXPECT_NE(second.access, first.access);
  EXPECT_NE(second.crypto, first.crypto);
  EXPECT_NE(second.row->refresh_token, first.row->refresh_token);
  for (const auto& target : request_targets()) EXPECT_NE(target, "POST /app/auth/logout");
}

TEST_F(SessionCommands, SignOutWithoutASessionTouchesNothing) {
  store_session("a-refresh-token-left-behind", "2099-01-01T00:00:00+00:00");
  EXPECT_EQ(call("sign_out_command"), kSessionExpired);
  EXPECT_TRUE(stored_session().has_value());
  EXPECT_TRUE(requests().empty());
}

TEST_F(SessionCommands, SignOutWithoutAStoredRowSendsNoLogoutAndKeepsTheTokens) {
  hold("at.held-without-row", "ct.held-without-row");
  EXPECT_EQ(call("sign_out_command"), kDatabaseError);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(access_token(), "at.held-without-row");
  EXPECT_EQ(crypto_token(), "ct.held-without-row");
}

// A refused or unreachable logout: the row is already gone, the tokens stay in force, and a
// second sign-out finds no row.
TEST_F(SessionCommands, ARefusedLogoutLeavesTheRowDeletedAndTheTokensHeld) {
  for (const FaultStep& fault : {FaultStep::with_status(401), FaultStep::dropped()}) {
    sign_in(ana());
    const Snapshot before = snapshot();
    ASSERT_TRUE(vendor().script("/app/auth/logout", {fault}));
    EXPECT_EQ(call("sign_out_command"), kRequestError);
    EXPECT_EQ(stored_session(), std::nullopt);
    EXPECT_EQ(access_token(), before.access);
    EXPECT_EQ(crypto_token(), before.crypto);
    EXPECT_TRUE(session_held());
    EXPECT_EQ(call("sign_out_command"), kDatabaseError);
  }
  // The refused status is logged at Error; the dropped connection adds no line of the client's own.
  int refusals = 0;
  for (const auto& line : log_lines()) {
    if (line.text.rfind("(AuthApiClient::sign_out) POST " + url("/app/auth/logout") + ": ", 0) == 0 &&
        line.text.find("success") == std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::err) << line.text;
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1);
}

TEST_F(SessionCommands, SignOutDeletesTheRowTellsTheVendorAndForgetsTheTokens) {
  sign_in(ana());
  const auto row = stored_session();
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(vendor().clear_requests());
  clear_log();

  EXPECT_EQ(call("sign_out_command"), kNull);
  EXPECT_EQ(stored_session(), std::nullopt);
  EXPECT_EQ(access_token(), std::nullopt);
  EXPECT_EQ(crypto_token(), std::nullopt);
  EXPECT_FALSE(session_held());
  for (const char* name : {"get_user_command", "get_certificados_command", "sign_out_command"}) {
    EXPECT_EQ(call(name), kSessionExpired) << name;
  }
  EXPECT_EQ(call("install_cert_command", R"({"certId":"cert-0001"})"), kSessionExpired);
  EXPECT_EQ(call("uninstall_cert_command", R"({"certId":"cert-0001"})"), kSessionExpired);
  EXPECT_EQ(call("change_password_command", R"({"newPassword":"whatever-new"})"), kSessionExpired);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /app/auth/logout");
  EXPECT_EQ(seen[0].authorization, std::nullopt);
  EXPECT_EQ(json::parse(seen[0].body), (json{{"refreshToken", row->refresh_token}}));
  const std::vector<std::string> expected = {
      "(AuthSessionRepository::delete_session) deleting session",
      "(AuthSessionRepository::delete_session) session deleted successfully",
      "(AuthApiClient::sign_out) POST " + url("/app/auth/logout"),
      "(AuthApiClient::sign_out) POST " + url("/app/auth/logout") + ": success",
  };
  EXPECT_EQ(lines_of(log_texts(), {"AuthSessionRepository::delete_session", "AuthApiClient::sign_out"}), expected);
}

TEST_F(SessionCommands, UserRecordNeedsASessionAndSurvivesRetriesAndRefusals) {
  EXPECT_EQ(call("get_user_command"), kSessionExpired);
  EXPECT_TRUE(requests().empty());

  sign_in(ana());
  ASSERT_TRUE(vendor().script("/app/user/me", {FaultStep::with_status(503), FaultStep::with_status(503)}));
  EXPECT_EQ(call("get_user_command"), (Answer{true, user_json(ana(), false)}));

  ASSERT_TRUE(vendor().script("/app/user/me", {FaultStep::with_status(401)}));
  EXPECT_EQ(call("get_user_command"), kRequestError);
  EXPECT_TRUE(session_held());
}

TEST_F(SessionCommands, PasswordChangeGoesWithBothTokensAndKeepsTheSession) {
  EXPECT_EQ(call("change_password_command", R"({"newPassword":"ana-new-password"})"), kSessionExpired);
  EXPECT_TRUE(requests().empty());

  // Ana, whose record asks for no change: the vendor's flag stays as the other tests expect it.
  const auto& user = ana();
  sign_in(user);
  const Snapshot before = snapshot();
  ASSERT_TRUE(vendor().clear_requests());
  clear_log();

  // The dev vendor refuses an empty password: the only line is the request's own.
  EXPECT_EQ(call("change_password_command", R"({"newPassword":""})"), kRequestError);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"(UserApiClient::change_password) PUT " + url("/app/user/pass-change")}));

  remember_secret("ana-new-password");
  EXPECT_EQ(call("change_password_command", R"({"newPassword":"ana-new-password"})"), kNull);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "PUT /app/user/pass-change");
  EXPECT_EQ(seen[1].authorization, "Bearer " + before.access.value());
  EXPECT_EQ(seen[1].crypto_token, before.crypto);
  EXPECT_EQ(json::parse(seen[1].body), (json{{"password", "ana-new-password"}}));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(session_held());
  EXPECT_EQ(call("sign_in_command", sign_in_args(user.login, "ana-new-password")),
            (Answer{true, user_json(user, false)}));
  // The vendor outlives the test: give Ana her password back.
  EXPECT_EQ(call("change_password_command", json{{"newPassword", user.password}}.dump()), kNull);
}

}  // namespace
}  // namespace halvern::cmdtest
