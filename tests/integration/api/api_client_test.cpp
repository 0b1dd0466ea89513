// The vendor API client against the dev vendor over HTTPS on loopback.
#include "api/clients/api_client.hpp"
#include "api/clients/redirect_walk.hpp"
#include "api/middlewares/auth_middleware.hpp"
#include "api/token_expiry.hpp"
#include "dev_vendor_fixture.hpp"
#include "runtime/executor.hpp"
#include "state/app_auth_state.hpp"
#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace halvern::api {
namespace {

using dev_vendor::DevVendor;
using dev_vendor::FaultStep;
namespace data = dev_vendor::data;

// Every line the client logs during these tests, and every secret it handled: none may meet.
// Both streams go to one file, so the lines stay in the order they were written and a position in the
// text marks a moment.
struct LogCapture {
  // std::tmpfile opens an anonymous file for update that is removed when it is closed or the
  // program ends normally. Both logger streams are handed this same FILE*, so stdout and stderr
  // lines interleave in the order they were written.
  std::FILE* file = std::tmpfile();
  // Every password and token the tests touched is added here, and TearDown searches the whole log
  // text for each one.
  std::set<std::string> secrets;

  // Reads the capture from its first byte, then seeks back to the end. Each call returns
  // everything logged so far, so callers keep its size() as a mark and later take substr or find
  // from that offset to see only newer lines.
  std::string all() const {
    std::string text;
    // Pushes any bytes still in the stdio buffer into the file, so the read below sees the latest
    // lines.
    std::fflush(file);
    std::rewind(file);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
    // A stream opened for update needs a seek between reading and writing. Seeking to the end also
    // makes the next log line append instead of overwriting text already read.
    std::fseek(file, 0, SEEK_END);
    return text;
  }
};
// Set once by VendorEnvironment::SetUp and shared by every test in the binary; the capture is
// never freed.
LogCapture* logs = nullptr;
// Borrowed pointer into VendorEnvironment::owned_; it is valid from environment SetUp to TearDown.
DevVendor* vendor = nullptr;

// A global gtest environment: SetUp runs before the first test and TearDown after the last, so one
// vendor and one log capture serve all tests.
class VendorEnvironment : public ::testing::Environment {
 public:
  // The capturing logger is installed before the vendor starts. If the start fails, ASSERT_TRUE
  // returns from SetUp and `vendor` stays null.
  void SetUp() override {
    logs = new LogCapture();
    // Both of the logger's output streams are the one capture file, which keeps a single ordered
    // text.
    spdlog::set_default_logger(util::make_std_streams_logger(logs->file, logs->file));
    // Trace level lets every line, down to the most verbose, reach the file that the secret check
    // reads.
    spdlog::set_level(spdlog::level::trace);
    auto started = DevVendor::start();
    ASSERT_TRUE(started) << started.error();
    owned_ = std::move(*started);
    vendor = owned_.get();
  }
  // Flushes the logger first so its buffered lines reach the file before reading. The text must
  // not be empty, or every secret check below would pass on nothing; then each collected secret
  // must be absent from the whole log.
  void TearDown() override {
    spdlog::default_logger()->flush();
    const std::string text = logs->all();
    EXPECT_FALSE(text.empty());
    for (const auto& secret : logs->secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a log line carries the secret " << secret;
    }
    // The vendor is stopped only after the log check, so nothing still running is cut off mid-line
    // before the scan.
    owned_.reset();
  }

 private:
  std::unique_ptr<DevVendor> owned_;
};
// AddGlobalTestEnvironment takes ownership of the environment. Calling it in a namespace-scope
// initializer registers it before main runs the tests.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new VendorEnvironment);

// Blocks on an awaitable and hands back its value. T may be move-only, because the value is moved
// at each step.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  // The task is passed as a parameter, not captured. A coroutine copies its parameters into its
  // frame, while captures stay in the lambda object, which is a temporary.
  auto wrapped = runtime::block_on([](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    auto value = co_await std::move(t);
    // The value is wrapped in std::optional<T> before it leaves the coroutine; run dereferences
    // that optional to return T.
    co_return std::optional<T>(std::move(value));
  }(std::move(task)));
  return std::move(*wrapped);
}

// Each test starts with a vendor that has no scripted faults and no recorded requests, plus a
// fresh client and empty token slots.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults left over from an earlier test would otherwise answer this test's first requests.
    ASSERT_TRUE(vendor->clear_faults());
    ASSERT_TRUE(vendor->clear_requests());
    // A 20 ms retry base keeps retry tests quick. Tests that time the real waits build their own
    // client or chain instead.
    client_ = make_client(vendor->base_url(), std::chrono::milliseconds(20));
    // Byte offset of the log at test start; new_log returns only what this test wrote.
    log_mark_ = logs->all().size();
  }

  // Builds a client that trusts the dev vendor's CA file and reads tokens from auth_'s slots, so
  // tokens written later by hold reach its requests.
  std::shared_ptr<ApiClient> make_client(const std::string& base_url, std::chrono::nanoseconds retry_base) {
    ApiClientOptions options;
    options.retry_base_interval = retry_base;
    options.extra_ca_file = vendor->ca_file();
    // The client receives the token slots themselves, not their current values.
    auto client = ApiClient::create(base_url, auth_->access_token, auth_->crypto_token, options);
    EXPECT_TRUE(client) << client.error();
    return *client;
  }

  // Registers the given tokens as secrets, then writes them into the shared slots; nullopt empties
  // a slot.
  void hold(std::optional<std::string> access, std::optional<std::string> crypto) {
    if (access) logs->secrets.insert(*access);
    if (crypto) logs->secrets.insert(*crypto);
    // The lambda takes auth and both tokens as parameters, so the coroutine frame owns them while
    // it suspends on the locks.
    run([](std::shared_ptr<state::AppAuthState> auth, std::optional<std::string> a,
           std::optional<std::string> c) -> boost::asio::awaitable<int> {
      {
        // The inner block ends this guard before the crypto-token lock is taken, so the two write
        // locks are never held together.
        auto guard = co_await auth->access_token->write();
        *guard = std::move(a);
      }
      auto guard = co_await auth->crypto_token->write();
      *guard = std::move(c);
      // run needs a value type, so the coroutine returns a dummy 0.
      co_return 0;
    }(auth_, std::move(access), std::move(crypto)));
  }

  // Registers the password as a secret before it is sent, then each returned token. It stores the
  // access and crypto tokens in the slots; the refresh token is only returned.
  TokensDto sign_in_as(const data::DemoUser& user) {
    logs->secrets.insert(std::string(user.password));
    // Signs in with the dev vendor's organisation code alongside the user's login and password.
    auto tokens = run(client_->auth.sign_in(
        SignInDto{std::string(user.login), std::string(user.password), std::string(data::kOrgCodigo)}));
    EXPECT_TRUE(tokens) << tokens.error().detail();
    logs->secrets.insert(tokens->accessToken);
    logs->secrets.insert(tokens->refreshToken);
    logs->secrets.insert(tokens->cryptoToken);
    hold(tokens->accessToken, tokens->cryptoToken);
    return *tokens;
  }

  // The vendor's record of the requests that arrived since the last clear_requests, in arrival
  // order; the tests index it by position.
  std::vector<dev_vendor::RecordedRequest> requests() {
    auto seen = vendor->requests();
    EXPECT_TRUE(seen);
    return *seen;
  }
  std::string new_log() const { return logs->all().substr(log_mark_); }

  // Created with each fixture instance, so every test begins with empty token slots.
  std::shared_ptr<state::AppAuthState> auth_ = state::AppAuthState::create();
  std::shared_ptr<ApiClient> client_;
  std::size_t log_mark_ = 0;
};

TEST_F(ApiClientTest, SessionRequestsCarryTheirHeadersAndRead) {
  const auto tokens = sign_in_as(data::kUsers[0]);
  // The refresh token must carry an expiry that extract_token_expiry can read.
  ASSERT_TRUE(extract_token_expiry(tokens.refreshToken));

  auto me = run(client_->user.get_me());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->login, data::kUsers[0].login);
  auto list = run(client_->cert.get_certificados());
  ASSERT_TRUE(list);
  // The unscripted vendor lists exactly its default number of certificates.
  ASSERT_EQ(list->size(), static_cast<std::size_t>(data::kDefaultCertificates));
  const std::string id = list->front().id;
  auto record = run(client_->cert.get_certificado(id));
  ASSERT_TRUE(record);
  // The single-record endpoint must return the same record as the list entry.
  EXPECT_EQ(*record, list->front());
  auto password = run(client_->cert.get_certificado_password(id));
  ASSERT_TRUE(password);
  // The certificate password is also a secret and must never reach the log.
  logs->secrets.insert(password->password);
  auto file = run(client_->cert.download_certificado_file(id));
  ASSERT_TRUE(file);
  // A real certificate file is well over 100 bytes; an empty or error body would be shorter.
  EXPECT_GT(file->size(), 100u);

  const auto seen = requests();
  // Six arrivals: sign-in, me, list, record, password and file.
  ASSERT_EQ(seen.size(), 6u);
  const std::string bearer = "Bearer " + tokens.accessToken;
  // sign-in: no token header, a JSON body, and the client's defaults.
  EXPECT_EQ(seen[0].target, "/app/auth/sign-in");
  // Sign-in goes out before any token is held, so it carries neither token header.
  EXPECT_FALSE(seen[0].authorization);
  EXPECT_FALSE(seen[0].crypto_token);
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The same Accept value, and no User-Agent or Accept-Encoding, on every request the client
  // sends.
  for (const auto& r : seen) {
    EXPECT_EQ(r.accept, "*/*");
    EXPECT_FALSE(r.user_agent);
    EXPECT_FALSE(r.accept_encoding);
  }
  // Every request after sign-in carries the bearer token that sign_in_as stored in the slot.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].authorization, bearer) << seen[i].target;
  EXPECT_FALSE(seen[1].crypto_token);  // /app/user/me
  // Index 4 is the password request, the one where the crypto token must appear.
  EXPECT_EQ(seen[4].target, "/app/certificado/" + id + "/password");
  EXPECT_EQ(seen[4].crypto_token, tokens.cryptoToken);
  // The file download, the last request, goes without the crypto token.
  EXPECT_FALSE(seen[5].crypto_token);

  // The sign-in line names the method, full URL and outcome, while the download's success line
  // carries only the operation name.
  const std::string log = new_log();
  EXPECT_NE(log.find("(AuthApiClient::sign_in) POST " + vendor->base_url() + "/app/auth/sign-in: success"),
            std::string::npos);
  EXPECT_NE(log.find("(UserApiClient::get_me) GET " + vendor->base_url() + "/app/user/me"), std::string::npos);
  EXPECT_NE(log.find("(CertApiClient::download_certificado_file) success"), std::string::npos);
}

TEST_F(ApiClientTest, PasswordChangeRefreshAndLogout) {
  const auto tokens = sign_in_as(data::kUsers[1]);
  auto me = run(client_->user.get_me());
  ASSERT_TRUE(me);
  // The second demo user is flagged to redefine the password at login.
  EXPECT_TRUE(me->redefinirSenhaNoLogin);

  // Each scripted step answers one request to that path. This single 400 is used up by the next
  // call, so the second change below reaches the real handler.
  ASSERT_TRUE(vendor->script("/app/user/pass-change", {FaultStep::with_status(400)}));
  auto rejected = run(client_->user.change_password("x"));
  ASSERT_FALSE(rejected);
  // The vendor's 400 reaches the caller only as the generic "Request Error" message.
  EXPECT_EQ(rejected.error().message(), "Request Error");

  // Registered before the call, so a log line carrying the new password would be caught.
  logs->secrets.insert("a-new-password-123");
  auto changed = run(client_->user.change_password("a-new-password-123"));
  ASSERT_TRUE(changed) << changed.error().detail();
  auto pass_change = requests().back();
  EXPECT_EQ(pass_change.method, "PUT");
  // The body must be exactly this compact JSON object.
  EXPECT_EQ(pass_change.body, R"({"password":"a-new-password-123"})");
  // The password change carries the crypto token.
  EXPECT_EQ(pass_change.crypto_token, tokens.cryptoToken);

  // The refresh must rotate the refresh token, and the refresh request carries no Authorization
  // header.
  auto renewed = run(client_->auth.refresh_token(tokens.refreshToken));
  ASSERT_TRUE(renewed);
  logs->secrets.insert(renewed->accessToken);
  logs->secrets.insert(renewed->refreshToken);
  logs->secrets.insert(renewed->cryptoToken);
  EXPECT_NE(renewed->refreshToken, tokens.refreshToken);
  EXPECT_FALSE(requests().back().authorization);

  // A 400 on logout fails the call and logs an "HTTP status" line with the logout URL.
  ASSERT_TRUE(vendor->script("/app/auth/logout", {FaultStep::with_status(400)}));
  auto refused = run(client_->auth.sign_out(renewed->refreshToken));
  ASSERT_FALSE(refused);
  EXPECT_NE(new_log().find("(AuthApiClient::sign_out) POST " + vendor->base_url() + "/app/auth/logout: HTTP status"),
            std::string::npos);
  // The unscripted logout answers 204 with no body, which the client must count as success.
  auto out = run(client_->auth.sign_out(renewed->refreshToken));  // 204, no body
  ASSERT_TRUE(out);
  EXPECT_NE(new_log().find("(AuthApiClient::sign_out) POST " + vendor->base_url() + "/app/auth/logout: success"),
            std::string::npos);
}

// Notes, inside the retry, when each attempt leaves and when its outcome is back.
class AttemptTimes final : public Middleware {
 public:
  // Times on the steady clock, which cannot jump backwards, so gaps between attempts are never
  // negative.
  struct Attempt {
    std::chrono::steady_clock::time_point sent, back;
  };
  // Placed after the retry in the chain, it runs once per attempt. `sent` is taken before the
  // request goes on and `back` after its outcome returns, so the gap between one attempt's `back`
  // and the next attempt's `sent` is the retry's wait alone.
  boost::asio::awaitable<http::Outcome> handle(http::HttpRequest request, Next next) override {
    Attempt attempt{std::chrono::steady_clock::now(), {}};
    auto outcome = co_await next.run(std::move(request));
    attempt.back = std::chrono::steady_clock::now();
    attempts.push_back(attempt);
    co_return outcome;
  }
  std::vector<Attempt> attempts;  // attempts follow one another, never overlap
};

TEST_F(ApiClientTest, TwoServiceUnavailableThenSuccessWaitsWithinTheJitterBounds) {
  // The user client's chain with the program's retry interval, timed between the retry and the
  // exchange, so that the gaps measured are the retry's waits and not the loopback exchanges.
  auto plain = http::HttpClient::create({vendor->ca_file()});
  // A bare HTTPS client that trusts the vendor's CA, wrapped below by hand instead of built by
  // ApiClient.
  ASSERT_TRUE(plain) << plain.error();
  auto times = std::make_shared<AttemptTimes>();
  // The retry is outermost, so each retry attempt passes through auth and timing again.
  // AuthMiddleware reads the same access-token slot as client_, so sign_in_as below also
  // authorizes this chain.
  auto chain = std::make_shared<MiddlewareClient>(
      *plain, std::vector<std::shared_ptr<Middleware>>{std::make_shared<RetryMiddleware>(RetryPolicy{}),
                                                       std::make_shared<AuthMiddleware>(auth_->access_token), times});
  // The same chain fills both slots of SessionClients.
  const UserApiClient user(vendor->base_url(), SessionClients{chain, chain});
  // sign_in_as goes through client_ and writes the token into auth_, which this chain reads.
  sign_in_as(data::kUsers[0]);
  // Cleared so the count below holds only the get_me attempts.
  ASSERT_TRUE(vendor->clear_requests());
  // Two 503 steps, then the third attempt reaches the unscripted handler and succeeds.
  ASSERT_TRUE(vendor->script("/app/user/me", {FaultStep::with_status(503), FaultStep::with_status(503)}));
  auto me = run(user.get_me());
  ASSERT_TRUE(me);
  ASSERT_EQ(requests().size(), 3u);
  const auto& attempts = times->attempts;
  ASSERT_EQ(attempts.size(), 3u);
  // Full jitter: below 1 s, then below 2 s; the slack is the timer's and the run time's only.
  using seconds = std::chrono::duration<double>;
  // Upper bounds are 1.25 s for the first wait and 2.25 s for the second, each with 0.25 s of
  // slack.
  EXPECT_LT(seconds(attempts[1].sent - attempts[0].back).count(), 1.0 + 0.25);
  EXPECT_LT(seconds(attempts[2].sent - attempts[1].back).count(), 2.0 + 0.25);
  const std::string log = new_log();
  // The retries write nothing. The log holds the vendor's URL, whose port can contain any digits, so look
  // for the status error's own words.
  EXPECT_EQ(log.find("HTTP status"), std::string::npos) << log;
  EXPECT_EQ(log.find("503 Service Unavailable"), std::string::npos) << log;
}

TEST_F(ApiClientTest, FourServerErrorsFailWithinSevenSecondsOfWaiting) {
  // A 1 s retry base replaces the fixture's 20 ms, so this test measures real waits.
  client_ = make_client(vendor->base_url(), std::chrono::seconds(1));
  sign_in_as(data::kUsers[0]);
  ASSERT_TRUE(vendor->clear_requests());
  // Four 500 steps fail every attempt; exactly four arrivals show the client gives up after the
  // fourth.
  ASSERT_TRUE(vendor->script("/app/certificado", std::vector<FaultStep>(4, FaultStep::with_status(500))));
  auto list = run(client_->cert.get_certificados());
  ASSERT_FALSE(list);
  // Exhausted server-error retries report the Request kind with the generic message.
  EXPECT_EQ(list.error().kind(), ApiError::Kind::Request);
  EXPECT_EQ(list.error().message(), "Request Error");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  // Three waits under 1 + 2 + 4 = 7 s, measured from the vendor's own arrival times, with 0.5 s of
  // slack.
  EXPECT_LT(seen[3].at_seconds - seen[0].at_seconds, 7.0 + 0.5);
}

TEST_F(ApiClientTest, WhichStatusesAreRetried) {
  sign_in_as(data::kUsers[0]);
  // Each row gives the status scripted once, how many requests must arrive, and whether get_me
  // ends in success.
  struct Case {
    int status;
    std::size_t attempts;
    bool ok;
  };
  // 429 and 408 are retried once and succeed on the unscripted second attempt. 401, 403 and 404
  // are not retried and fail at once.
  for (const Case c : {Case{429, 2, true}, Case{408, 2, true}, Case{401, 1, false}, Case{403, 1, false},
                       Case{404, 1, false}}) {
    ASSERT_TRUE(vendor->clear_requests());
    ASSERT_TRUE(vendor->script("/app/user/me", {FaultStep::with_status(c.status)}));
    auto me = run(client_->user.get_me());
    EXPECT_EQ(me.has_value(), c.ok) << c.status;
    EXPECT_EQ(requests().size(), c.attempts) << c.status;
  }
  ASSERT_TRUE(vendor->clear_requests());
  // Sign-in is not retried even on 503: one arrival, then failure with the Request kind.
  ASSERT_TRUE(vendor->script("/app/auth/sign-in", {FaultStep::with_status(503)}));
  auto tokens = run(client_->auth.sign_in(SignInDto{"a", "b", "c"}));
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().kind(), ApiError::Kind::Request);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(ApiClientTest, DroppedConnectionIsRetriedAndARefusedOneFails) {
  sign_in_as(data::kUsers[0]);
  ASSERT_TRUE(vendor->clear_requests());
  // A dropped connection is retried, and the second attempt succeeds.
  ASSERT_TRUE(vendor->script("/app/user/me", {FaultStep::dropped()}));
  auto me = run(client_->user.get_me());
  ASSERT_TRUE(me) << me.error().detail();
  EXPECT_EQ(requests().size(), 2u);

  // Each send is one of the four counted attempts, also when the first rides a pooled connection.
  struct Reset {
    std::string path;
    std::function<std::optional<ApiError>()> call;
  };
  const std::vector<Reset> resets{
      {"/app/certificado",
       [&]() -> std::optional<ApiError> {
         auto r = run(client_->cert.get_certificados());
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"/app/certificado/cert-0001/file",
       [&]() -> std::optional<ApiError> {
         auto r = run(client_->cert.download_certificado_file("cert-0001"));
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& reset : resets) {
    // The unscripted call succeeds and returns nullopt. The following call can then reuse its
    // pooled connection for the first of the four dropped attempts.
    ASSERT_FALSE(reset.call()) << reset.path;  // leaves a connection in the pool
    ASSERT_TRUE(vendor->clear_requests());
    // Four drops fail every attempt.
    ASSERT_TRUE(vendor->script(reset.path, std::vector<FaultStep>(4, FaultStep::dropped())));
    auto error = reset.call();
    ASSERT_TRUE(error) << reset.path;
    // Exhausted transport retries report the Middleware kind; compare the Request kind for the
    // auth calls below.
    EXPECT_EQ(error->kind(), ApiError::Kind::Middleware) << reset.path;
    EXPECT_EQ(error->message(), "Request Error");
    EXPECT_EQ(requests().size(), 4u) << reset.path;
    // Removes any scripted steps the call did not use before the next row.
    ASSERT_TRUE(vendor->clear_faults());
  }

  // The authentication requests go out exactly once, even over a connection that dies.
  const auto tokens = sign_in_as(data::kUsers[0]);
  ASSERT_TRUE(vendor->clear_requests());
  ASSERT_TRUE(vendor->script("/app/auth/logout", {FaultStep::dropped()}));
  auto logout = run(client_->auth.sign_out(tokens.refreshToken));
  ASSERT_FALSE(logout);
  EXPECT_EQ(logout.error().kind(), ApiError::Kind::Request);
  // A dropped logout is sent once and fails with the Request kind.
  EXPECT_EQ(requests().size(), 1u);

  // No server listens on this port, so every connection is refused. The 1 ms retry base makes the
  // four attempts finish at once.
  auto nowhere = make_client("https://127.0.0.1:" + std::to_string(DevVendor::unused_port()), std::chrono::milliseconds(1));
  auto refused = run(nowhere->user.get_me());
  ASSERT_FALSE(refused);
  // The refused connection fails with the Middleware kind after retries; the sign-in below fails
  // with the Request kind.
  EXPECT_EQ(refused.error().kind(), ApiError::Kind::Middleware);
  EXPECT_EQ(refused.error().message(), "Request Error");
  auto sign_in = run(nowhere->auth.sign_in(SignInDto{"a", "b", "c"}));
  ASSERT_FALSE(sign_in);
  EXPECT_EQ(sign_in.error().kind(), ApiError::Kind::Request);
}

TEST_F(ApiClientTest, BodiesThatBreakOffOrAreNotTheRecordFailWithTheErrorLine) {
  sign_in_as(data::kUsers[0]);
  // An HTML body where a JSON record is expected fails decoding, and the log names the operation
  // and URL.
  ASSERT_TRUE(vendor->script("/app/user/me", {FaultStep::with_body("<html>not json</html>")}));
  auto me = run(client_->user.get_me());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().kind(), ApiError::Kind::Request);
  EXPECT_NE(new_log().find("(UserApiClient::get_me) " + vendor->base_url() +
                           "/app/user/me: error decoding response body"),
            std::string::npos);

  ASSERT_TRUE(vendor->clear_requests());
  // A body cut off mid-transfer fails without a retry: one arrival.
  ASSERT_TRUE(vendor->script("/app/certificado", {FaultStep::body_cut_off()}));
  auto list = run(client_->cert.get_certificados());
  ASSERT_FALSE(list);
  EXPECT_EQ(requests().size(), 1u);  // a body that breaks off is not retried
  EXPECT_NE(new_log().find("(CertApiClient::get_certificados) " + vendor->base_url() + "/app/certificado: error"),
            std::string::npos);

  // A token answer missing cryptoToken fails to decode, and sign-in reports an error line instead
  // of success.
  ASSERT_TRUE(vendor->script("/app/auth/sign-in", {FaultStep::with_body(R"({"accessToken":"a","refreshToken":"r"})")}));
  auto tokens = run(client_->auth.sign_in(SignInDto{"a", "b", "c"}));
  ASSERT_FALSE(tokens);
  EXPECT_NE(new_log().find("(AuthApiClient::sign_in) POST " + vendor->base_url() + "/app/auth/sign-in: error"),
            std::string::npos);

  // A valid empty array is a successful, empty list.
  ASSERT_TRUE(vendor->script("/app/certificado", {FaultStep::with_body("[]")}));
  auto empty = run(client_->cert.get_certificados());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Answers that end early or carry nothing where the operation needs a body: never a success. A head
// cut off is a broken transfer, retried where the client retries.
TEST_F(ApiClientTest, AnswersCutShortOrEmptyAreNeverASuccess) {
  // The refresh token from this sign-in is used by the refresh and logout rows below.
  const auto tokens = sign_in_as(data::kUsers[0]);
  const std::string file = "/app/certificado/cert-0001/file";
  // Four cut heads fail every retry attempt.
  const std::vector<FaultStep> four_cut_heads(4, FaultStep::head_cut_off());
  struct Case {
    const char* name;
    std::string path;
    std::vector<FaultStep> steps;
    std::function<bool()> call;  // true: the operation succeeded
    bool ok;
    // The number of requests that must reach the vendor.
    std::size_t arrivals;
    // The log line that must not appear when the call fails; empty for the row that succeeds.
    std::string success_line;
  };
  // Head cut off once, the record is retried and succeeds on the second arrival. The password
  // change is retried up to four times, while refresh and logout are each sent once. A download
  // cut mid-body or an empty 200 fails without a retry.
  const std::vector<Case> cases{
      {"file, body cut off", file, {FaultStep::body_cut_off()},
       [&] { return run(client_->cert.download_certificado_file("cert-0001")).has_value(); }, false, 1,
       "(CertApiClient::download_certificado_file) success"},
      {"file, head cut off four times", file, four_cut_heads,
       [&] { return run(client_->cert.download_certificado_file("cert-0001")).has_value(); }, false, 4,
       "(CertApiClient::download_certificado_file) success"},
      {"file, 200 with no bytes", file, {FaultStep::with_body("")},
       [&] { return run(client_->cert.download_certificado_file("cert-0001")).has_value(); }, false, 1,
       "(CertApiClient::download_certificado_file) success"},
      {"record, 200 with no bytes", "/app/user/me", {FaultStep::with_body("")},
       [&] { return run(client_->user.get_me()).has_value(); }, false, 1, "(UserApiClient::get_me) success"},
      {"record, head cut off once", "/app/user/me", {FaultStep::head_cut_off()},
       [&] { return run(client_->user.get_me()).has_value(); }, true, 2, ""},
      {"password change, head cut off four times", "/app/user/pass-change", four_cut_heads,
       [&] { return run(client_->user.change_password("another-password")).has_value(); }, false, 4,
       "(UserApiClient::change_password) success"},
      {"tokens, head cut off", "/app/auth/refresh-token", {FaultStep::head_cut_off()},
       [&] { return run(client_->auth.refresh_token(tokens.refreshToken)).has_value(); }, false, 1,
       "(AuthApiClient::refresh_token) POST " + vendor->base_url() + "/app/auth/refresh-token: success"},
      {"logout, head cut off", "/app/auth/logout", {FaultStep::head_cut_off()},
       [&] { return run(client_->auth.sign_out(tokens.refreshToken)).has_value(); }, false, 1,
       "(AuthApiClient::sign_out) POST " + vendor->base_url() + "/app/auth/logout: success"},
  };
  for (const auto& c : cases) {
    // Each row starts from a clean vendor, so earlier rows' unused steps cannot answer this call.
    ASSERT_TRUE(vendor->clear_faults());
    ASSERT_TRUE(vendor->clear_requests());
    ASSERT_TRUE(vendor->script(c.path, c.steps));
    // The offset before the call, so the search below skips lines from earlier rows.
    const auto mark = logs->all().size();
    EXPECT_EQ(c.call(), c.ok) << c.name;
    EXPECT_EQ(requests().size(), c.arrivals) << c.name;
    if (!c.ok) {
      // Searching from the mark checks only the lines this row's call wrote.
      EXPECT_EQ(logs->all().find(c.success_line, mark), std::string::npos) << c.name;
    }
  }
}

// A redirect may lead elsewhere; the tokens go to the vendor's own origin only.
TEST_F(ApiClientTest, TokenHeadersStayWithTheVendorsOrigin) {
  // A second vendor on its own port, started with one certificate, records whatever reaches it.
  auto other = DevVendor::start({.certificates = 1});  // another origin, recording what reaches it
  ASSERT_TRUE(other) << other.error();
  const auto tokens = sign_in_as(data::kUsers[0]);
  const std::string path = "/app/certificado/cert-0001/password";
  struct Case {
    const char* name;
    int status;
    std::string location;
    DevVendor* target;  // where the redirected request arrives
    bool carries_tokens;
  };
  const std::vector<Case> cases{
      {"another server", 302, (*other)->base_url() + path, other->get(), false},
      {"another server, method kept", 307, (*other)->base_url() + path, other->get(), false},
      {"the vendor under another name", 302, "https://localhost:" + std::to_string(vendor->port()) + path, vendor,
       false},
      {"the vendor itself", 302, vendor->base_url() + path, vendor, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vendor->clear_requests());
    ASSERT_TRUE((*other)->clear_requests());
    // The password request is answered with a redirect to the row's location.
    ASSERT_TRUE(vendor->script(path, {FaultStep::redirect(c.status, c.location)}));
    auto password = run(client_->cert.get_certificado_password("cert-0001"));
    // The call succeeds only when the tokens followed the redirect; without them the redirected
    // request is refused.
    EXPECT_EQ(password.has_value(), c.carries_tokens) << c.name;
    if (password) logs->secrets.insert(password->password);
    // The last arrival at the target is the redirected request. On the vendor itself, the original
    // request arrived first.
    auto seen = c.target->requests();
    ASSERT_TRUE(seen && !seen->empty()) << c.name;
    const auto& arrived = seen->back();
    EXPECT_EQ(arrived.target, path) << c.name;
    // Both token headers are either present together or absent together, by row.
    EXPECT_EQ(arrived.authorization.has_value(), c.carries_tokens) << c.name;
    EXPECT_EQ(arrived.crypto_token.has_value(), c.carries_tokens) << c.name;
    if (c.carries_tokens) {
      EXPECT_EQ(arrived.crypto_token, tokens.cryptoToken);
    }
  }
}

// A request body holds a password or a refresh token: a redirect takes it to the vendor's own origin
// only. One that would carry it elsewhere fails before anything is sent there; one that drops the
// body goes on as before.
TEST_F(ApiClientTest, RequestBodiesStayWithTheVendorsOrigin) {
  auto other = DevVendor::start({.certificates = 1});  // another origin, recording what reaches it
  ASSERT_TRUE(other) << other.error();
  const auto& user = data::kUsers[0];
  const auto tokens = sign_in_as(user);
  const std::string port = std::to_string(vendor->port());
  // A client whose base URL names the vendor as localhost, for the row that redirects to the same
  // host in capitals.
  const auto by_name = make_client("https://localhost:" + port, std::chrono::milliseconds(20));
  const SignInDto credentials{std::string(user.login), std::string(user.password), std::string(data::kOrgCodigo)};
  // Turns a result into its error, or nullopt on success.
  auto failure = [](const auto& result) { return result ? std::optional<ApiError>() : std::optional(result.error()); };
  auto sign_in = [&](const std::shared_ptr<ApiClient>& client) {
    // Captures the client by value, since the outer lambda's parameter is a reference. It
    // registers any returned tokens as secrets.
    return [&, client] {
      auto signed_in = run(client->auth.sign_in(credentials));
      if (signed_in) {
        logs->secrets.insert(signed_in->accessToken);
        logs->secrets.insert(signed_in->refreshToken);
        logs->secrets.insert(signed_in->cryptoToken);
      }
      return failure(signed_in);
    };
  };
  const auto refresh = [&] { return failure(run(client_->auth.refresh_token(tokens.refreshToken))); };
  const auto logout = [&] { return failure(run(client_->auth.sign_out(tokens.refreshToken))); };
  // Changes to the user's current password, so later sign-ins with that same password still work.
  const auto change = [&] { return failure(run(client_->user.change_password(std::string(user.password)))); };
  const std::string sign_in_path = "/app/auth/sign-in";
  const std::string pass_change = "/app/user/pass-change";

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string location;
    std::function<std::optional<ApiError>()> call;
    DevVendor* target;                    // the server the location names
    std::optional<std::string> arrives;   // the method that reaches it there; none: nothing does
    bool ok;
  };
  // Rows: 307, 308, 301 and 302 to another server send nothing there, and the call fails. A 303
  // sends a bodiless GET there, which still fails. Same-origin 307 and 308 resend the same method
  // and body and succeed. A case change in the host keeps the origin.
  const std::vector<Case> cases{
      {"sign-in, 307 to another server", sign_in_path, 307, (*other)->base_url() + sign_in_path,
       sign_in(client_), other->get(), std::nullopt, false},
      {"refresh, 308 to another server", "/app/auth/refresh-token", 308,
       (*other)->base_url() + "/app/auth/refresh-token", refresh, other->get(), std::nullopt, false},
      {"password change, 301 to another server", pass_change, 301, (*other)->base_url() + pass_change, change,
       other->get(), std::nullopt, false},
      {"password change, 302 to another server", pass_change, 302, (*other)->base_url() + pass_change, change,
       other->get(), std::nullopt, false},
      {"sign-in, 303 to another server: the body is dropped", sign_in_path, 303,
       (*other)->base_url() + sign_in_path, sign_in(client_), other->get(), "GET", false},
      {"sign-in, 308 to the vendor itself", sign_in_path, 308, vendor->base_url() + sign_in_path, sign_in(client_),
       vendor, "POST", true},
      {"password change, 307 to the vendor itself", pass_change, 307, vendor->base_url() + pass_change, change,
       vendor, "PUT", true},
      {"sign-in, 307 to the vendor's host in capitals", sign_in_path, 307,
       "https://LOCALHOST:" + port + sign_in_path, sign_in(by_name), vendor, "POST", true},
      // Last: where the logout does get through, it ends the session the rows above use.
      {"logout, 307 to the vendor under another name", "/app/auth/logout", 307,
       "https://localhost:" + port + "/app/auth/logout", logout, vendor, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vendor->clear_faults());
    ASSERT_TRUE(vendor->clear_requests());
    ASSERT_TRUE((*other)->clear_requests());
    // One scripted redirect for the original request; a redirected request that arrives at the
    // vendor finds no step left and is handled normally.
    ASSERT_TRUE(vendor->script(c.path, {FaultStep::redirect(c.status, c.location)}));
    const auto error = c.call();
    // ok must be true exactly when there is no error; on a mismatch, the error detail is printed.
    EXPECT_EQ(!error, c.ok) << c.name << ": " << (error ? error->detail() : "");
    if (error) {
      EXPECT_EQ(error->message(), "Request Error") << c.name;
    }

    const auto first = requests();
    ASSERT_FALSE(first.empty()) << c.name;
    // The original request must have carried a body, otherwise the row would test nothing.
    ASSERT_FALSE(first.front().body.empty()) << c.name;
    auto seen = c.target->requests();
    ASSERT_TRUE(seen) << c.name;
    // On the vendor itself, the first arrival is the request that was answered with the redirect.
    const std::size_t skip = c.target == vendor ? 1 : 0;
    // Guards the slice below.
    ASSERT_GE(seen->size(), skip) << c.name;
    const std::vector<dev_vendor::RecordedRequest> redirected(seen->begin() + skip, seen->end());
    if (!c.arrives) {
      EXPECT_TRUE(redirected.empty()) << c.name << ": the body reached " << c.location;
      continue;
    }
    ASSERT_EQ(redirected.size(), 1u) << c.name;
    EXPECT_EQ(redirected[0].target, c.path) << c.name;
    EXPECT_EQ(redirected[0].method, *c.arrives) << c.name;
    // A GET arrives with an empty body; any other method brings the original body unchanged.
    EXPECT_EQ(redirected[0].body, *c.arrives == "GET" ? "" : first.front().body) << c.name;
  }
}

// Origins that differ only in the spelling of the same scheme, host and port are one origin; a real
// server for the default port is not to be had here.
TEST(OriginTest, SameOriginIgnoresHostCaseAndTheDefaultPort) {
  // Two URLs and whether they must be one origin.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Rows cover host case, https's default port 443, and a bracketed IPv6 host. They also cover a
  // different port, a different scheme even with port 443, an IP against a name, and a host that
  // only starts with the same name.
  for (const Case c : {
           Case{"https://Vendor.Example/app/auth/sign-in", "https://vendor.example:443/elsewhere", true},
           Case{"https://vendor.example:443", "https://VENDOR.EXAMPLE/", true},
           Case{"https://[::1]/a", "https://[::1]:443/b", true},
           Case{"https://vendor.example", "https://vendor.example:8443", false},
           Case{"https://vendor.example", "http://vendor.example:443", false},
           Case{"https://127.0.0.1:8443", "https://localhost:8443", false},
           Case{"https://vendor.example", "https://vendor.example.evil", false},
       }) {
    // Both URLs must parse; only their parsed origins are compared, and paths play no part.
    const auto a = http::origin_of(c.a);
    const auto b = http::origin_of(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " " << c.b;
  }
}

TEST_F(ApiClientTest, RedirectsAreFollowedUpToTenAndNeverToPlainHttp) {
  sign_in_as(data::kUsers[0]);
  const std::string path = "/app/user/me";
  struct Case {
    const char* name;
    std::vector<FaultStep> steps;
    bool ok;
    std::size_t arrivals;
  };
  // Ten redirects are followed, and the eleventh arrival succeeds. With eleven, the last redirect
  // is not followed, so the call fails after eleven arrivals. A redirect to plain http is never
  // followed: one arrival.
  const std::vector<Case> cases{
      {"ten redirects", std::vector<FaultStep>(10, FaultStep::redirect(307, path)), true, 11},
      {"eleven redirects", std::vector<FaultStep>(11, FaultStep::redirect(302, path)), false, 11},
      {"to plain http", {FaultStep::redirect(302, "http://127.0.0.1:" + std::to_string(vendor->port()) + path)},
       false, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vendor->clear_faults());
    ASSERT_TRUE(vendor->clear_requests());
    ASSERT_TRUE(vendor->script(path, c.steps));
    auto me = run(client_->user.get_me());
    EXPECT_EQ(me.has_value(), c.ok) << c.name;
    EXPECT_EQ(requests().size(), c.arrivals) << c.name;
  }
}

// The background refresh outlasts a vendor slower than the limit of the other requests.
TEST_F(ApiClientTest, RefreshWaitsLongerForASlowVendorThanSignIn) {
  const auto tokens = sign_in_as(data::kUsers[0]);
  ApiClientOptions options;
  options.extra_ca_file = vendor->ca_file();
  // A 300 ms exchange limit, far below the 1500 ms delay scripted below.
  options.limits.exchange = std::chrono::milliseconds(300);
  // A separate client on the same token slots, differing only in its limits.
  auto slow = ApiClient::create(vendor->base_url(), auth_->access_token, auth_->crypto_token, options);
  ASSERT_TRUE(slow);

  ASSERT_TRUE(vendor->script("/app/auth/refresh-token", {FaultStep::delayed(1500)}));
  // The refresh waits past the 300 ms limit and succeeds after the 1.5 s delay.
  auto renewed = run((*slow)->auth.refresh_token(tokens.refreshToken));
  ASSERT_TRUE(renewed) << renewed.error().detail();
  logs->secrets.insert(renewed->accessToken);
  logs->secrets.insert(renewed->refreshToken);
  logs->secrets.insert(renewed->cryptoToken);

  ASSERT_TRUE(vendor->script("/app/auth/sign-in", {FaultStep::delayed(1500)}));
  const auto& user = data::kUsers[0];
  auto signed_in = run((*slow)->auth.sign_in(
      SignInDto{std::string(user.login), std::string(user.password), std::string(data::kOrgCodigo)}));
  ASSERT_FALSE(signed_in);
  // Sign-in keeps the 300 ms limit and fails with a time-out.
  EXPECT_NE(signed_in.error().detail().find("timed out"), std::string::npos) << signed_in.error().detail();
}

TEST_F(ApiClientTest, CertificateIdsBecomeOneEncodedSegment) {
  sign_in_as(data::kUsers[0]);
  ASSERT_TRUE(vendor->clear_requests());
  // Reserved characters are percent-encoded into one path segment: "/" becomes %2F, "?" %3F, "#"
  // %23, space %20 and "%" %25.
  auto odd = run(client_->cert.get_certificado("a/b?c#d e%"));
  ASSERT_FALSE(odd);  // the vendor has no such certificate
  // Letters, digits and "-._~" pass through unencoded.
  auto plain = run(client_->cert.get_certificado_password("a1B2-c3._~"));
  ASSERT_FALSE(plain);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/app/certificado/a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(seen[1].target, "/app/certificado/a1B2-c3._~/password");

  ASSERT_TRUE(vendor->clear_requests());
  const auto mark = logs->all().size();
  // The empty id and the path steps "." and ".." are refused before any request is sent or any
  // line is logged.
  for (const char* id : {"", ".", ".."}) {
    auto refused = run(client_->cert.download_certificado_file(id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::Request);
  }
  EXPECT_TRUE(requests().empty());
  // The log size is unchanged, so the refusals wrote nothing.
  EXPECT_EQ(logs->all().size(), mark);
}

TEST_F(ApiClientTest, UnusableTokenIsNotSentAndTheRefusalFails) {
  // A token with a line break cannot go into a header. The request is sent without Authorization,
  // and the vendor's refusal fails the call.
  hold("bad\ntoken", std::nullopt);
  auto me = run(client_->user.get_me());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(), "Request Error");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].authorization);
}

}  // namespace
}  // namespace halvern::api
