// The session refresh and the expired certificate clean-up, one pass at a time and as their periodic
// loops, on the same real parts the commands use.
#include "api/token_expiry.hpp"
#include "command_harness.hpp"
#include "routines/cert_cleanup.hpp"
#include "routines/token_refresh.hpp"
#include "runtime/executor.hpp"
#include "util/rfc3339.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <thread>

namespace halvern::cmdtest {
namespace {

using dev_vendor::FaultStep;
using nlohmann::json;
using std::chrono::milliseconds;

const Answer kNull{true, "null"};

std::string in_seconds(long long seconds) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return util::format_rfc3339_seconds(now.time_since_epoch().count() + seconds).value();
}

// A periodic loop on a run loop of the test's own, so the test can end it while it sleeps (the
// program's loops never end).
class PrivateLoop {
 public:
  template <typename Awaitable>
  void start(Awaitable task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Called once the loop is asleep: nothing of it is in flight.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ~PrivateLoop() { stop(); }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
};

class Routines : public CommandTest {
 protected:
  std::vector<std::string> refresh_lines() { return lines_of(log_texts(), {"token_refresh_routine"}); }
  std::vector<std::string> cleanup_lines() { return lines_of(log_texts(), {"cert_cleanup_routine"}); }
  void refresh_pass() { run(routines::token_refresh_routine(*registry_)); }
  void cleanup_pass() { run(routines::cert_cleanup_routine(*registry_)); }

  // A session the vendor knows, stored with the given expiry; no tokens held.
  std::string vendor_session(const std::string& expires_at) {
    sign_in(ana());
    const auto row = stored_session();
    EXPECT_TRUE(row.has_value());
    store_session(row->refresh_token, expires_at);
    hold(std::nullopt, std::nullopt);
    EXPECT_TRUE(vendor().clear_requests());
    clear_log();
    return row->refresh_token;
  }

  // Moves a row's installation 13 hours into the past.
  void expire(const std::string& cert_id) {
    exec_sql("UPDATE certificados_instalados SET installed_at = '" + in_seconds(-13 * 3600) + "' WHERE cert_id = '" +
             cert_id + "'");
  }

  bool logged_at(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& line : log_lines()) {
      if (line.text == text) return line.level == level;
    }
    return false;
  }
};

std::string R(const std::string& message) { return "(token_refresh_routine) " + message; }
std::string C(const std::string& message) { return "(cert_cleanup_routine) " + message; }

// --- the session refresh ---------------------------------------------------------------------

TEST_F(Routines, NoStoredSessionLeavesHeldTokensAlone) {
  hold("at.held-by-memory", "ct.held-by-memory");
  refresh_pass();
  EXPECT_EQ(refresh_lines(), (std::vector<std::string>{R("STARTING ROUTINE"), R("NO SESSION ACTIVE - NO REFRESH NECESSARY")}));
  EXPECT_EQ(lines_of(log_texts(), {"AuthSessionRepository::get_session"}).size(), 2u);
  EXPECT_EQ(access_token(), "at.held-by-memory");
  EXPECT_EQ(crypto_token(), "ct.held-by-memory");
  EXPECT_TRUE(requests().empty());
}

// Expired (no margin, any offset) or unreadable: the row goes and both tokens are emptied; the
// vendor is not asked.
TEST_F(Routines, AnExpiredOrUnreadableSessionIsDroppedWithoutAskingTheVendor) {
  const std::vector<std::string> expiries = {in_seconds(0),  in_seconds(-1), "2020-01-01T02:00:00+02:00",
                                             "2020-01-01T00:00:00+00:00", "", "2024-01-01", "not a date"};
  for (const auto& expires_at : expiries) {
    store_session("stored-refresh-token", expires_at);
    hold("at.to-be-dropped", "ct.to-be-dropped");
    clear_log();
    refresh_pass();
    EXPECT_EQ(stored_session(), std::nullopt) << expires_at;
    EXPECT_EQ(access_token(), std::nullopt) << expires_at;
    EXPECT_EQ(crypto_token(), std::nullopt) << expires_at;
    EXPECT_EQ(refresh_lines(), (std::vector<std::string>{R("STARTING ROUTINE"), R("SESSION FOUND"),
                                                         R("SESSION EXPIRED - DELETING"), R("REFRESH COMPLETED")}))
        << expires_at;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Routines, AnExpiredSessionIsDroppedFromMemoryEvenWhenItsRowCannotBeDeleted) {
  store_session("stored-refresh-token", "2020-01-01T00:00:00+00:00");
  hold("at.to-be-dropped", "ct.to-be-dropped");
  exec_sql("CREATE TRIGGER keep_session BEFORE DELETE ON auth_session BEGIN SELECT RAISE(ABORT, 'kept'); END");
  clear_log();
  refresh_pass();
  EXPECT_TRUE(stored_session().has_value());
  EXPECT_EQ(access_token(), std::nullopt);
  EXPECT_EQ(crypto_token(), std::nullopt);
  EXPECT_EQ(refresh_lines(),
            (std::vector<std::string>{R("STARTING ROUTINE"), R("SESSION FOUND"), R("SESSION EXPIRED - DELETING"),
                                      R("ERROR ON DELETE EXPIRED SESSION - Database Error"), R("REFRESH COMPLETED")}));
  EXPECT_TRUE(logged_at(spdlog::level::err, R("ERROR ON DELETE EXPIRED SESSION - Database Error")));
}

TEST_F(Routines, AValidSessionIsExchangedForNewTokens) {
  // Valid by however little: a few seconds ahead still refreshes.
  const std::string old_refresh = vendor_session(in_seconds(5));
  refresh_pass();

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /app/auth/refresh-token");
  EXPECT_EQ(seen[0].authorization, std::nullopt);
  EXPECT_EQ(json::parse(seen[0].body), (json{{"refreshToken", old_refresh}}));

  const auto access = access_token();
  ASSERT_TRUE(access.has_value());
  EXPECT_TRUE(crypto_token().has_value());
  const auto row = stored_session();
  ASSERT_TRUE(row.has_value());
  EXPECT_NE(row->refresh_token, old_refresh);
  EXPECT_EQ(row->expires_at, api::extract_token_expiry(row->refresh_token).value());
  EXPECT_EQ(refresh_lines(),
            (std::vector<std::string>{R("STARTING ROUTINE"), R("SESSION FOUND"), R("SESSION NOT EXPIRED - REFRESHING"),
                                      R("REFRESH SUCCESSFUL - UPDATING TOKENS"), R("REFRESH COMPLETED")}));
  // The commands are served with the new tokens.
  EXPECT_EQ(call("check_auth_command"), (Answer{true, "true"}));
  EXPECT_TRUE(call("get_user_command").resolved);
}

TEST_F(Routines, ARefusedRefreshLeavesEverythingAsItWas) {
  sign_in(ana());
  const auto row = stored_session();
  const auto access = access_token();
  const auto crypto = crypto_token();
  ASSERT_TRUE(vendor().script("/app/auth/refresh-token", {FaultStep::with_status(401)}));
  clear_log();
  refresh_pass();
  EXPECT_EQ(stored_session(), row);
  EXPECT_EQ(access_token(), access);
  EXPECT_EQ(crypto_token(), crypto);
  EXPECT_EQ(refresh_lines(),
            (std::vector<std::string>{R("STARTING ROUTINE"), R("SESSION FOUND"), R("SESSION NOT EXPIRED - REFRESHING"),
                                      R("ERROR ON REFRESH - Request Error"), R("REFRESH COMPLETED")}));
  EXPECT_TRUE(logged_at(spdlog::level::err, R("ERROR ON REFRESH - Request Error")));
}

TEST_F(Routines, ANewRefreshTokenWithoutExpHoldsTheNewTokensAndKeepsTheOldRow) {
  vendor_session(in_seconds(3600));
  const auto row = stored_session();
  const std::string no_exp = base64url(R"({"alg":"HS256"})") + "." + base64url(R"({"sub":"u-0001"})") + ".c2ln";
  ASSERT_TRUE(vendor().script("/app/auth/refresh-token",
                              {FaultStep::with_body(json{{"accessToken", "at.new-without-exp"},
                                                         {"refreshToken", no_exp},
                                                         {"cryptoToken", "ct.new-without-exp"}}
                                                        .dump())}));
  remember_secret(no_exp);
  refresh_pass();
  EXPECT_EQ(access_token(), "at.new-without-exp");
  EXPECT_EQ(crypto_token(), "ct.new-without-exp");
  EXPECT_EQ(stored_session(), row);
  const std::string error = R("ERROR EXTRACTING EXP FROM NEW REFRESH TOKEN - " + api::extract_token_expiry(no_exp).error());
  EXPECT_EQ(refresh_lines(),
            (std::vector<std::string>{R("STARTING ROUTINE"), R("SESSION FOUND"), R("SESSION NOT EXPIRED - REFRESHING"),
                                      R("REFRESH SUCCESSFUL - UPDATING TOKENS"), error, R("REFRESH COMPLETED")}));
  EXPECT_TRUE(logged_at(spdlog::level::err, error));
}

TEST_F(Routines, NewTokensThatCannotBeStoredStayInMemory) {
  const std::string old_refresh = vendor_session(in_seconds(3600));
  const auto row = stored_session();
  exec_sql("CREATE TRIGGER refuse_session BEFORE INSERT ON auth_session BEGIN SELECT RAISE(ABORT, 'refused'); END");
  clear_log();
  refresh_pass();
  EXPECT_TRUE(access_token().has_value());
  EXPECT_EQ(stored_session(), row);
  EXPECT_EQ(refresh_lines(),
            (std::vector<std::string>{R("STARTING ROUTINE"), R("SESSION FOUND"), R("SESSION NOT EXPIRED - REFRESHING"),
                                      R("REFRESH SUCCESSFUL - UPDATING TOKENS"),
                                      R("ERROR PERSISTING NEW REFRESH TOKEN - Database Error"), R("REFRESH COMPLETED")}));
}

// The user signs out (and on a shared machine someone else may sign in) while the vendor is still
// answering a refresh of the old session: the late answer must not bring that session back, in
// memory or in the stored row that the next start reads. The vendor holds its answer until the
// commands have finished.
TEST_F(Routines, ARefreshAnsweredAfterASignOutDoesNotBringTheSessionBack) {
  struct Case {
    const char* name;
    bool another_user_signs_in;
  };
  for (const Case c : {Case{"signed out", false}, Case{"signed out, then another user signed in", true}}) {
    SCOPED_TRACE(c.name);
    sign_in(ana());
    const std::string late_refresh = base64url(R"({"alg":"HS256"})") + "." +
                                     base64url(json{{"exp", std::time(nullptr) + 3600}}.dump()) + ".c2ln";
    remember_secret(late_refresh);
    FaultStep late = FaultStep::with_body(
        json{{"accessToken", "at.late"}, {"refreshToken", late_refresh}, {"cryptoToken", "ct.late"}}.dump());
    late.hold = "late refresh";
    ASSERT_TRUE(vendor().script("/app/auth/refresh-token", {late}));
    clear_log();

    runtime::spawn_detached(routines::token_refresh_routine(*registry_));
    ASSERT_TRUE(vendor().wait_held("late refresh"));
    const auto sign_out = call("sign_out_command");
    if (c.another_user_signs_in) sign_in(dev_vendor::data::kUsers[1]);
    const auto after_commands = stored_session();
    const auto access_after_commands = access_token();
    const auto crypto_after_commands = crypto_token();
    ASSERT_TRUE(vendor().release("late refresh"));
    ASSERT_TRUE(log().wait_for(R("REFRESH COMPLETED")));
    ASSERT_EQ(sign_out, kNull);

    const auto texts = log_texts();
    const auto answered = std::find(texts.begin(), texts.end(), R("REFRESH SUCCESSFUL - UPDATING TOKENS"));
    ASSERT_NE(answered, texts.end());
    ASSERT_TRUE(std::any_of(texts.begin(), answered, [](const std::string& t) {
      return t.starts_with("(AuthApiClient::sign_out) POST ") && t.ends_with(": success");
    })) << "the refresh was answered before the sign-out ended";

    EXPECT_EQ(stored_session(), after_commands);
    EXPECT_EQ(access_token(), access_after_commands);
    EXPECT_EQ(crypto_token(), crypto_after_commands);
    EXPECT_NE(access_token(), std::optional<std::string>("at.late"));
    if (!c.another_user_signs_in) {
      EXPECT_EQ(stored_session(), std::nullopt);
      EXPECT_FALSE(session_held());
      // The next start finds no session either.
      clear_log();
      refresh_pass();
      EXPECT_EQ(refresh_lines(),
                (std::vector<std::string>{R("STARTING ROUTINE"), R("NO SESSION ACTIVE - NO REFRESH NECESSARY")}));
    }
    ASSERT_EQ(call("sign_out_command").resolved, c.another_user_signs_in);
  }
}

// A sign-in lands right after the pass has read the stored session (the pass is kept at its
// "SESSION FOUND" line meanwhile). What the pass then does with the old session must not undo it:
// not on the paths where the new row is not compared before it is stored, and not where the
// expired session is deleted and the tokens emptied.
TEST_F(Routines, ASignInJustAfterThePassReadTheSessionIsNotUndone) {
  const std::string no_exp = base64url(R"({"alg":"HS256"})") + "." + base64url(R"({"sub":"u-0001"})") + ".c2ln";
  remember_secret(no_exp);
  const std::string late_tokens =
      json{{"accessToken", "at.late"}, {"refreshToken", no_exp}, {"cryptoToken", "ct.late"}}.dump();
  struct Case {
    const char* name;
    bool expired;
    std::optional<FaultStep> answer;  // none: the vendor's own answer
    bool storing_fails;
  };
  const std::vector<Case> cases{
      {"the new refresh token has no readable expiry", false, FaultStep::with_body(late_tokens), false},
      {"the new refresh token cannot be stored", false, std::nullopt, true},
      {"the stored session has expired", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vendor_session(c.expired ? in_seconds(-60) : in_seconds(3600));
    hold("at.read-by-the-pass", "ct.read-by-the-pass");
    if (c.answer) {
      ASSERT_TRUE(vendor().script("/app/auth/refresh-token", {*c.answer}));
    }
    clear_log();

    log().stop_at(R("SESSION FOUND"));
    runtime::spawn_detached(routines::token_refresh_routine(*registry_));
    ASSERT_TRUE(log().wait_for(R("SESSION FOUND")));
    sign_in(dev_vendor::data::kUsers[1]);
    const auto signed_in = stored_session();
    const auto access = access_token();
    const auto crypto = crypto_token();
    // The table is away while the pass stores the new row.
    if (c.storing_fails) exec_sql("ALTER TABLE auth_session RENAME TO auth_session_away");
    log().go_on();
    ASSERT_TRUE(log().wait_for(R("REFRESH COMPLETED")));
    if (c.storing_fails) exec_sql("ALTER TABLE auth_session_away RENAME TO auth_session");

    EXPECT_EQ(stored_session(), signed_in);
    EXPECT_EQ(access_token(), access);
    EXPECT_EQ(crypto_token(), crypto);
    EXPECT_EQ(call("get_user_command").resolved, true);
  }
}

// The pass at start holds the window unpainted: it gives up on a vendor that does not answer after
// a sign-in's limit, where a later pass, asked first, still waits for the answer and gets it.
TEST_F(Routines, ThePassAtStartWaitsForTheVendorNoLongerThanASignIn) {
  vendor_session(in_seconds(3600));
  const auto row = stored_session();
  api::ApiClientOptions options;
  options.extra_ca_file = vendor().ca_file();
  options.limits.exchange = milliseconds(300);
  options.limits.long_exchange = std::chrono::minutes(10);
  auto api = api::ApiClient::create(vendor().base_url(), auth_->access_token, auth_->crypto_token, options);
  ASSERT_TRUE(api) << api.error();
  ASSERT_TRUE(vendor().script("/app/auth/refresh-token", {FaultStep::held("later"), FaultStep::held("at start")}));

  // Each pass owns what it works on, so that a pass left waiting by a failed assertion cannot
  // outlive it.
  const auto pass = [](std::shared_ptr<db::DbClient> db, std::shared_ptr<api::ApiClient> api,
                       std::shared_ptr<state::AppAuthState> auth,
                       routines::RefreshWait wait) -> boost::asio::awaitable<void> {
    co_await routines::refresh_session(*db, *api, *auth, wait);
  };
  struct ReleaseAll {
    const Routines& test;
    ~ReleaseAll() {
      (void)vendor().clear_faults();
      (void)test.log().wait_for(R("REFRESH COMPLETED"), 2);
    }
  } release_all{*this};

  runtime::spawn_detached(pass(db_, *api, auth_, routines::RefreshWait::InBackground));
  ASSERT_TRUE(vendor().wait_held("later"));
  runtime::spawn_detached(pass(db_, *api, auth_, routines::RefreshWait::AtStart));
  ASSERT_TRUE(log().wait_for(R("ERROR ON REFRESH - Request Error")));
  EXPECT_EQ(stored_session(), row);
  EXPECT_EQ(access_token(), std::nullopt);

  ASSERT_TRUE(vendor().release("later"));
  ASSERT_TRUE(log().wait_for(R("REFRESH COMPLETED"), 2));
  const auto texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), R("ERROR ON REFRESH - Request Error")), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), R("REFRESH SUCCESSFUL - UPDATING TOKENS")), 1);
  EXPECT_NE(stored_session(), row);
  EXPECT_TRUE(session_held());
}

TEST_F(Routines, AFailedReadOfTheSessionEndsThePass) {
  exec_sql("ALTER TABLE auth_session RENAME TO auth_session_hidden");
  hold("at.held-by-memory", "ct.held-by-memory");
  refresh_pass();
  EXPECT_EQ(refresh_lines(), (std::vector<std::string>{R("STARTING ROUTINE"), R("ERROR - Database Error")}));
  EXPECT_EQ(access_token(), "at.held-by-memory");
}

// --- the clean-up ----------------------------------------------------------------------------

TEST_F(Routines, NoExpiredCertificatesGiveNoCountLine) {
  insert_row("fresh", "00112233445566778899AABBCCDDEEFF00112233", in_seconds(0));
  cleanup_pass();
  EXPECT_EQ(lines_of(log_texts(), {"cert_cleanup_routine", "CertInstaladoRepository::get_expired"}),
            (std::vector<std::string>{C("STARTING ROUTINE"), "(CertInstaladoRepository::get_expired) fetching expired certs",
                                      C("NO EXPIRED CERTS FOUND")}));
  EXPECT_EQ(cert_rows().size(), 1u);
}

// The first row's certificate was removed from the store by hand: a Warn, and its row goes all the
// same; the other two are removed from the store and deleted.
TEST_F(Routines, ThreeExpiredRowsAreAllHandledWhenTheFirstRemovalFails) {
  sign_in(ana());
  for (const char* id : {"cert-0010", "cert-0011", "cert-0012"}) {
    ASSERT_EQ(call("install_cert_command", json{{"certId", id}}.dump()), kNull);
    expire(id);
  }
  const auto first = cert_row("cert-0010");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(stores_->uninstall(first->thumbprint));
  const auto not_found = stores_->uninstall(first->thumbprint);
  ASSERT_FALSE(not_found);
  insert_row("fresh", "00112233445566778899AABBCCDDEEFF00112233", in_seconds(0));
  ASSERT_EQ(store_thumbprints().size(), 2u);
  clear_log();

  cleanup_pass();
  const std::string warn = C("UNINSTALL FAILED cert_id=cert-0010 - " + not_found.error());
  EXPECT_EQ(cleanup_lines(),
            (std::vector<std::string>{C("STARTING ROUTINE"), C("3 EXPIRED CERT(S) FOUND"), warn,
                                      C("REMOVED FROM DB cert_id=cert-0010"), C("REMOVED FROM DB cert_id=cert-0011"),
                                      C("REMOVED FROM DB cert_id=cert-0012")}));
  EXPECT_TRUE(logged_at(spdlog::level::warn, warn));
  EXPECT_NE(stderr_text().find("[warn] " + warn), std::string::npos);
  EXPECT_TRUE(store_thumbprints().empty());
  ASSERT_EQ(cert_rows().size(), 1u);
  EXPECT_EQ(cert_rows()[0].cert_id, "fresh");
}

TEST_F(Routines, AnInvalidThumbprintIsAWarnAndTheRowStillGoes) {
  insert_row("odd", "ABC", in_seconds(-13 * 3600));
  const auto invalid = stores_->uninstall("ABC");
  ASSERT_FALSE(invalid);
  cleanup_pass();
  EXPECT_EQ(cleanup_lines(), (std::vector<std::string>{C("STARTING ROUTINE"), C("1 EXPIRED CERT(S) FOUND"),
                                                       C("UNINSTALL FAILED cert_id=odd - " + invalid.error()),
                                                       C("REMOVED FROM DB cert_id=odd")}));
  EXPECT_TRUE(cert_rows().empty());
}

// The row whose deletion failed comes back in the next pass; its certificate is gone by then, so
// the removal is a Warn with the store's not-found text and the deletion is tried again.
TEST_F(Routines, ARowWhoseDeletionFailedIsHandledAgainByTheNextPass) {
  sign_in(ana());
  ASSERT_EQ(call("install_cert_command", R"({"certId":"cert-0013"})"), kNull);
  expire("cert-0013");
  const auto row = cert_row("cert-0013");
  ASSERT_TRUE(row.has_value());
  exec_sql("CREATE TRIGGER keep_row BEFORE DELETE ON certificados_instalados BEGIN SELECT RAISE(ABORT, 'kept'); END");
  clear_log();
  cleanup_pass();
  const std::string error = C("ERROR DELETING cert_id=cert-0013 - Database Error");
  EXPECT_EQ(cleanup_lines(), (std::vector<std::string>{C("STARTING ROUTINE"), C("1 EXPIRED CERT(S) FOUND"), error}));
  EXPECT_TRUE(logged_at(spdlog::level::err, error));
  EXPECT_TRUE(store_thumbprints().empty());
  EXPECT_TRUE(cert_row("cert-0013").has_value());

  exec_sql("DROP TRIGGER keep_row");
  const auto not_found = stores_->uninstall(row->thumbprint);
  ASSERT_FALSE(not_found);
  clear_log();
  cleanup_pass();
  EXPECT_EQ(cleanup_lines(), (std::vector<std::string>{C("STARTING ROUTINE"), C("1 EXPIRED CERT(S) FOUND"),
                                                       C("UNINSTALL FAILED cert_id=cert-0013 - " + not_found.error()),
                                                       C("REMOVED FROM DB cert_id=cert-0013")}));
  EXPECT_TRUE(cert_rows().empty());
}

TEST_F(Routines, AFailedReadOfTheExpiredRowsEndsThePass) {
  exec_sql("ALTER TABLE certificados_instalados RENAME TO certificados_escondidos");
  cleanup_pass();
  EXPECT_EQ(cleanup_lines(),
            (std::vector<std::string>{C("STARTING ROUTINE"), C("ERROR FETCHING EXPIRED CERTS - Database Error")}));
  EXPECT_TRUE(logged_at(spdlog::level::err, C("ERROR FETCHING EXPIRED CERTS - Database Error")));
}

// --- the periodic loops ----------------------------------------------------------------------

struct Pass {
  std::chrono::steady_clock::time_point start, end;
};

// The passes of one routine from the recorded lines: each opens with its first line and closes
// with `closing`.
std::vector<Pass> passes(const std::vector<LogLine>& lines, const std::string& opening, const std::string& closing) {
  std::vector<Pass> out;
  for (const auto& line : lines) {
    if (line.text == opening) out.push_back(Pass{line.at, line.at});
    if (line.text == closing && !out.empty()) out.back().end = line.at;
  }
  return out;
}

// Each pass waits 250 ms for the vendor and fails; the loop sleeps the period after each pass has
// ended, so passes never overlap and no failure ends it.
TEST_F(Routines, TheRefreshLoopSleepsThePeriodAfterEachPassEnds) {
  vendor_session(in_seconds(3600));
  FaultStep slow_refusal = FaultStep::with_status(401);
  slow_refusal.delay_ms = 250;
  ASSERT_TRUE(vendor().script("/app/auth/refresh-token", {slow_refusal, slow_refusal, slow_refusal}));
  const auto period = milliseconds(300);

  PrivateLoop loop;
  const auto spawned = std::chrono::steady_clock::now();
  loop.start(routines::token_refresh_periodic(registry_, period));
  ASSERT_TRUE(log().wait_for(R("REFRESH COMPLETED"), 3));
  loop.stop();

  const auto seen = passes(log_lines(), R("STARTING ROUTINE"), R("REFRESH COMPLETED"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[0].start - spawned, period);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].end - seen[i].start, milliseconds(250)) << "pass " << i;
    if (i == 0) continue;
    EXPECT_GE(seen[i].start - seen[i - 1].end, period) << "pass " << i;
    EXPECT_GE(seen[i].start - seen[i - 1].start, period + milliseconds(250)) << "pass " << i;
    // Generous: the loop does not wait much beyond the period either.
    EXPECT_LT(seen[i].start - seen[i - 1].end, period + milliseconds(2000)) << "pass " << i;
  }
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(Routines, TheCleanupLoopSleepsThePeriodAfterEachPassEndsAndOutlivesFailures) {
  exec_sql("ALTER TABLE certificados_instalados RENAME TO certificados_escondidos");
  const auto period = milliseconds(200);
  PrivateLoop loop;
  const auto spawned = std::chrono::steady_clock::now();
  loop.start(routines::cert_cleanup_periodic(registry_, period));
  ASSERT_TRUE(log().wait_for(C("ERROR FETCHING EXPIRED CERTS - Database Error"), 3));
  loop.stop();

  const auto seen = passes(log_lines(), C("STARTING ROUTINE"), C("ERROR FETCHING EXPIRED CERTS - Database Error"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[0].start - spawned, period);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].start - seen[i - 1].end, period) << "pass " << i;
    EXPECT_LT(seen[i].start - seen[i - 1].end, period + milliseconds(2000)) << "pass " << i;
  }
}

}  // namespace
}  // namespace halvern::cmdtest
