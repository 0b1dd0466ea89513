// The middleware chain against a scripted transport: the header rules, the retry decisions, the
// waits, and that every attempt reads the token afresh.
#include "api/clients/http_engine.hpp"
#include "api/middlewares/auth_middleware.hpp"
#include "api/middlewares/crypto_middleware.hpp"
#include "api/middlewares/retry_middleware.hpp"
#include "runtime/executor.hpp"
#include "state/app_auth_state.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <functional>
#include <mutex>

namespace halvern::api {
namespace {

using http::HttpError;
using http::HttpRequest;
using http::Outcome;

// Builds a finished response: head_arrived and done are both set, so the body is treated as
// complete. The status is stored in the Transfer and also passed to HttpResponse, so both report
// the same code.
http::HttpResponse answer(long status) {
  auto transfer = std::make_shared<http::Transfer>();
  transfer->head_arrived = true;
  transfer->done = true;
  transfer->status = status;
  return http::HttpResponse(transfer, status, "https://vendor.test/x");
}

// Answers from a script and records the requests it was given.
class ScriptedTransport final : public http::Transport {
 public:
  // Entries are used front to back, one per send. Once the script runs out, every further send
  // answers 200, so a test scripts only the attempts it cares about.
  std::deque<std::function<Outcome()>> script;
  std::vector<HttpRequest> seen;
  // Receives seen.size() after the request is recorded, so the first attempt is 1, not 0.
  std::function<void(std::size_t)> on_send;  // called with the attempt number before answering

  // The request is copied into seen before any answer is built. The recorded headers are therefore
  // exactly those the middlewares set for that attempt.
  boost::asio::awaitable<Outcome> send(HttpRequest request) override {
    seen.push_back(request);
    if (on_send) on_send(seen.size());
    if (script.empty()) co_return answer(200);
    auto next = std::move(script.front());
    script.pop_front();
    co_return next();
  }
};

// Returns a factory rather than an Outcome, so each script entry builds its own response when the
// transport calls it.
std::function<Outcome()> status(long code) {
  return [code] { return Outcome(answer(code)); };
}
std::function<Outcome()> failure(HttpError::Kind kind) {
  return [kind] { return Outcome(std::unexpected(HttpError{kind, "failed"})); };
}

// Each Chain has its own transport and auth state, so table rows never share tokens or recorded
// requests. policy and crypto are read only when client() runs, so changing them after
// construction still takes effect.
struct Chain {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<state::AppAuthState> auth = state::AppAuthState::create();
  RetryPolicy policy;
  bool crypto = false;

  // A 1 ms floor keeps the scripted retries quick. RetryWaits builds its own default RetryPolicy
  // instead.
  Chain() { policy.min_interval = std::chrono::milliseconds(1); }

  MiddlewareClient client() const {
    // RetryMiddleware is listed first and AuthMiddleware after it.
    // ATokenWrittenBetweenAttemptsIsCarriedByTheNext expects every attempt of a retried request to
    // carry the token held at that attempt.
    std::vector<std::shared_ptr<Middleware>> middlewares{std::make_shared<RetryMiddleware>(policy),
                                                         std::make_shared<AuthMiddleware>(auth->access_token)};
    if (crypto) middlewares.push_back(std::make_shared<CryptoMiddleware>(auth->crypto_token));
    return MiddlewareClient(transport, std::move(middlewares));
  }
  // Builds a fresh client and sends one request to the fixed URL, blocking until its Outcome is
  // ready.
  Outcome send() const {
    auto c = client();
    // block_on needs a default-constructible result.
    auto outcome = runtime::block_on([](MiddlewareClient c) -> boost::asio::awaitable<std::optional<Outcome>> {
      HttpRequest request;
      request.url = "https://vendor.test/x";
      auto outcome = co_await c.send(std::move(request));
      co_return std::optional<Outcome>(std::move(outcome));
    }(std::move(c)));
    return std::move(*outcome);
  }
  // nullopt means no token is held. The access token's guard is dropped at the end of its block
  // before the crypto token's guard is awaited, so the two guards are never held together.
  void hold(std::optional<std::string> access, std::optional<std::string> crypto_token = std::nullopt) const {
    runtime::block_on([](std::shared_ptr<state::AppAuthState> auth, std::optional<std::string> a,
                         std::optional<std::string> c) -> boost::asio::awaitable<void> {
      {
        auto guard = co_await auth->access_token->write();
        *guard = std::move(a);
      }
      auto guard = co_await auth->crypto_token->write();
      *guard = std::move(c);
    }(auth, std::move(access), std::move(crypto_token)));
  }
};

// Each row gives the tokens held and the headers expected; nullopt means the header must be
// absent. CR, LF, DEL and other control bytes drop the header, while tab and UTF-8 letters pass.
// An empty token still gives "Bearer ". With no access token, only the crypto header is sent.
TEST(TokenHeaders, BearerAndCryptoFollowTheByteRule) {
  struct Case {
    std::optional<std::string> access;
    std::optional<std::string> crypto;
    std::optional<std::string> authorization;
    std::optional<std::string> crypto_header;
  };
  const Case cases[] = {
      {"abc", "xyz", "Bearer abc", "xyz"},
      {std::nullopt, "xyz", std::nullopt, "xyz"},
      {"", "", "Bearer ", ""},
      {"a\nb", "x\ry", std::nullopt, std::nullopt},
      {"a\x7f", "x\x01", std::nullopt, std::nullopt},
      {"tab\there", "ok", "Bearer tab\there", "ok"},
      {"ção", "ü", "Bearer ção", "ü"},
  };
  for (const auto& c : cases) {
    Chain chain;
    chain.crypto = true;
    chain.hold(c.access, c.crypto);
    // The script is empty, so the single attempt gets 200 and the outcome is a success.
    ASSERT_TRUE(chain.send());
    ASSERT_EQ(chain.transport->seen.size(), 1u);
    const auto& request = chain.transport->seen[0];
    auto header = [&](const char* name) -> std::optional<std::string> {
      const auto* value = request.header(name);
      return value ? std::optional(*value) : std::nullopt;
    };
    EXPECT_EQ(header("Authorization"), c.authorization) << c.access.value_or("<none>");
    EXPECT_EQ(header("X-Crypto-Token"), c.crypto_header) << c.crypto.value_or("<none>");
  }
}

TEST(TokenHeaders, ClientWithoutCryptoMiddlewareSendsNoCryptoToken) {
  Chain chain;
  chain.hold("abc", "xyz");
  ASSERT_TRUE(chain.send());
  EXPECT_EQ(chain.transport->seen[0].header("X-Crypto-Token"), nullptr);
  EXPECT_EQ(*chain.transport->seen[0].header("Authorization"), "Bearer abc");
}

// When the first answer is transient, one retry reaches the scripted 200, giving 2 attempts: any
// 5xx, 408, 429, Connect, Timeout and Interrupted. Every other status or error kind is final after
// 1 attempt.
TEST(RetryDecision, RetriesOnlyTransientOutcomes) {
  struct Case {
    std::function<Outcome()> first;
    std::size_t attempts;
  };
  const Case cases[] = {
      {status(500), 2}, {status(503), 2}, {status(599), 2}, {status(408), 2}, {status(429), 2},
      {status(401), 1}, {status(403), 1}, {status(404), 1}, {status(400), 1}, {status(302), 1},
      {status(204), 1}, {failure(HttpError::Kind::Connect), 2}, {failure(HttpError::Kind::Timeout), 2},
      {failure(HttpError::Kind::Interrupted), 2}, {failure(HttpError::Kind::Builder), 1},
      {failure(HttpError::Kind::Redirect), 1}, {failure(HttpError::Kind::Other), 1},
  };
  for (const auto& c : cases) {
    Chain chain;
    chain.transport->script = {c.first, status(200)};
    chain.send();
    EXPECT_EQ(chain.transport->seen.size(), c.attempts);
  }
}

// Script of 500, 500, 500, 502, 200: the first attempt plus three retries uses four entries, so
// the 502 is returned and the 200 is never sent.
TEST(RetryDecision, AtMostThreeRetriesThenTheLastOutcomeStands) {
  Chain chain;
  chain.transport->script = {status(500), status(500), status(500), status(502), status(200)};
  auto outcome = chain.send();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status(), 502);
  EXPECT_EQ(chain.transport->seen.size(), 4u);

  Chain refused;
  refused.transport->script = {failure(HttpError::Kind::Connect), failure(HttpError::Kind::Connect),
                               failure(HttpError::Kind::Connect), failure(HttpError::Kind::Connect)};
  auto failed = refused.send();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Connect);
  EXPECT_EQ(refused.transport->seen.size(), 4u);
}

// wait_for(retry, fraction) scales the retry's interval by fraction. Zero gives zero, and 0.5 of
// the second interval gives exactly 1 s, which matches intervals of 1, 2 and 4 s. The first three
// waits stay under 7 s in total, and even the twentieth is at most 1800 s.
TEST(RetryWaits, FullJitterOverDoublingIntervals) {
  const RetryPolicy policy;  // the program's values
  using std::chrono::seconds;
  EXPECT_EQ(policy.wait_for(0, 0.0), seconds(0));
  EXPECT_LT(policy.wait_for(0, 0.999999), seconds(1));
  EXPECT_LT(policy.wait_for(1, 0.999999), seconds(2));
  EXPECT_LT(policy.wait_for(2, 0.999999), seconds(4));
  EXPECT_EQ(policy.wait_for(1, 0.5), seconds(1));
  EXPECT_LT(policy.wait_for(0, 0.999999) + policy.wait_for(1, 0.999999) + policy.wait_for(2, 0.999999), seconds(7));
  EXPECT_LE(policy.wait_for(20, 0.999999), seconds(1800));
}

TEST(RetryTokens, ATokenWrittenBetweenAttemptsIsCarriedByTheNext) {
  Chain chain;
  // Raises min_interval above the Chain's 1 ms for this test only.
  chain.policy.min_interval = std::chrono::milliseconds(50);
  chain.hold("old");
  chain.transport->script = {status(503), status(200)};
  // The first attempt's answer is in; a sign-in writes a new token before the second attempt. The
  // writer is spawned and awaited from the transport's own thread of the pool, as a command would.
  std::promise<void> written;
  // Only the first attempt spawns the writer. The transport then returns the scripted 503, so the
  // retry's attempt is the one expected to carry "new".
  chain.transport->on_send = [&](std::size_t attempt) {
    if (attempt != 1) return;
    runtime::spawn_detached([](std::shared_ptr<state::AppAuthState> auth, std::promise<void>* done)
                                -> boost::asio::awaitable<void> {
      auto guard = co_await auth->access_token->write();
      *guard = "new";
      guard.release();
      done->set_value();
    }(chain.auth, &written));
  };
  auto outcome = chain.send();
  // The detached coroutine holds a pointer to the local promise, so the test waits for set_value
  // before the promise can go out of scope.
  written.get_future().wait();
  ASSERT_TRUE(outcome);
  ASSERT_EQ(chain.transport->seen.size(), 2u);
  EXPECT_EQ(*chain.transport->seen[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(*chain.transport->seen[1].header("Authorization"), "Bearer new");
}

}  // namespace
}  // namespace halvern::api
