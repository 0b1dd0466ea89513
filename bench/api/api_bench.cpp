// The vendor API client's costs: one GET round trip on loopback through the plain client and
// through `client` (retry + bearer middleware); their difference is what the chain adds. And the
// reading of a list of 10,000 certificate records.
#include "api/clients/api_client.hpp"
#include "api/records.hpp"
#include "dev_vendor_fixture.hpp"
#include "runtime/executor.hpp"
#include "state/app_auth_state.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using namespace halvern;

// Signs in as the first dev-vendor user and writes the returned access token into the shared auth
// state. The client's bearer middleware reads the token from that state. A failed sign-in aborts
// the process, so no benchmark ever times unauthenticated requests. The int result exists only so
// `block_on` has a value to return.
runtime::Task<int> sign_in(std::shared_ptr<api::ApiClient> client, std::shared_ptr<state::AppAuthState> auth) {
  const auto& user = dev_vendor::data::kUsers[0];
  api::SignInDto dto{std::string(user.login), std::string(user.password), std::string(dev_vendor::data::kOrgCodigo)};
  auto tokens = co_await client->auth.sign_in(std::move(dto));
  if (!tokens) std::abort();
  auto guard = co_await auth->access_token->write();
  *guard = tokens->accessToken;
  co_return 0;
}

// Holds one dev vendor on loopback and two clients to it. `client` sends through the retry and
// bearer chain. `plain` is a bare HTTP client that has to be given the Authorization header by
// hand. Both GET benchmarks share this one instance.
struct Loopback {
  std::unique_ptr<dev_vendor::DevVendor> vendor;
  std::shared_ptr<state::AppAuthState> auth = state::AppAuthState::create();
  std::shared_ptr<api::ApiClient> client;
  std::shared_ptr<api::http::HttpClient> plain;
  std::string url;

  static Loopback& get() {
    // The function-local static runs setup once, on first use, whichever benchmark comes first:
    // silence logging, start the vendor, build both clients, sign in. The instance is never
    // deleted, so the vendor keeps running until the process exits.
    static Loopback* instance = [] {
      // Logging goes to a null sink so writing log lines does not add to the measured request
      // times.
      spdlog::set_default_logger(
          std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
      auto* l = new Loopback();
      auto started = dev_vendor::DevVendor::start();
      if (!started) std::abort();
      l->vendor = std::move(*started);
      api::ApiClientOptions options;
      options.extra_ca_file = l->vendor->ca_file();
      // The client is given the auth state's own token cells, which the sign-in below fills. That
      // is how the bearer middleware later finds the token without being told it.
      l->client = *api::ApiClient::create(l->vendor->base_url(), l->auth->access_token, l->auth->crypto_token, options);
      // The plain client trusts the same extra CA file, so both paths do the same TLS work against
      // the vendor's certificate.
      l->plain = *api::http::HttpClient::create({options.extra_ca_file, {}});
      l->url = l->vendor->base_url() + "/app/user/me";
      // Sign-in must finish before either benchmark sends to `/app/user/me`. Otherwise neither
      // path would have a token and every request would fail the 200 check.
      runtime::block_on(sign_in(l->client, l->auth));
      return l;
    }();
    return *instance;
  }
};

// Sends a GET through the middleware chain without setting any Authorization header, so the chain
// has to add it. Any non-200 answer aborts the run. Returns the body size, or 0 when the body
// could not be read.
runtime::Task<std::size_t> get_through(std::shared_ptr<api::MiddlewareClient> chain, std::string url) {
  api::http::HttpRequest request;
  request.url = std::move(url);
  auto outcome = co_await chain->send(std::move(request));
  if (!outcome || outcome->status() != 200) std::abort();
  auto body = co_await outcome->bytes();
  co_return body ? body->size() : 0;
}

// The same GET as `get_through`, with the bearer header set explicitly. Because both send an equal
// request, the difference in time is the cost of the chain.
runtime::Task<std::size_t> get_plain(std::shared_ptr<api::http::HttpClient> client, std::string url,
                                     std::string bearer) {
  api::http::HttpRequest request;
  request.url = std::move(url);
  request.set_header("Authorization", std::move(bearer));
  auto outcome = co_await client->send(std::move(request));
  if (!outcome || outcome->status() != 200) std::abort();
  auto body = co_await outcome->bytes();
  co_return body ? body->size() : 0;
}

// Takes the token's read lock and copies the token out. Returns an empty string if no token was
// ever written.
runtime::Task<std::string> access_token(std::shared_ptr<state::AppAuthState> auth) {
  auto guard = co_await auth->access_token->read();
  co_return guard->value_or("");
}

void BM_GetPlainClient(benchmark::State& state) {
  auto& l = Loopback::get();
  // The token is read and the header text built once, outside the timed loop, so neither the lock
  // nor the string concatenation is counted per request.
  const std::string bearer = "Bearer " + runtime::block_on(access_token(l.auth));
  for (auto _ : state) benchmark::DoNotOptimize(runtime::block_on(get_plain(l.plain, l.url, bearer)));
}
BENCHMARK(BM_GetPlainClient)->UseRealTime()->MinTime(2.0);

void BM_GetThroughRetryAndBearer(benchmark::State& state) {
  auto& l = Loopback::get();
  // `user.client` is the user sub-client's middleware chain, the same path the application's own
  // calls take.
  for (auto _ : state) benchmark::DoNotOptimize(runtime::block_on(get_through(l.client->user.client, l.url)));
}
BENCHMARK(BM_GetThroughRetryAndBearer)->UseRealTime()->MinTime(2.0);

// Builds `count` records shaped like the vendor's list and returns them as compact JSON. `codigo`
// is null when `i % 5 == 0` and a string otherwise: i=0 and i=5 give null, i=1 gives "C1". Reading
// therefore exercises both the null and the present branch of that field.
std::string certificate_list_text(int count) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    const std::string id = "cert-" + std::to_string(i);
    list.push_back({{"id", id},
                    {"filename", id + ".pfx"},
                    {"nome", "e-CNPJ A1 Cliente Demo " + std::to_string(i) + " Ltda"},
                    {"vencimento", "2027-05-31"},
                    {"subject", "CN=Cliente Demo " + std::to_string(i) + " Ltda:12345678000190, O=ICP-Brasil"},
                    {"cliente", {{"codigo", i % 5 ? nlohmann::json("C" + std::to_string(i)) : nlohmann::json()},
                                 {"nomeRazaoSocial", "Cliente Demo " + std::to_string(i) + " Ltda"}}}});
  }
  return list.dump();
}

void BM_ReadCertificadoList10000(benchmark::State& state) {
  // The text is built once, outside the loop, so only reading the list is timed.
  const std::string text = certificate_list_text(10000);
  for (auto _ : state) {
    auto list = api::read_certificado_stripped_dto_list(text);
    // The 10,000 count check makes sure a parse that silently dropped records cannot pass as a
    // fast one.
    if (!list || list->size() != 10000) std::abort();
    benchmark::DoNotOptimize(list);
  }
  // Reports throughput as the bytes of input read: iterations times the size of the text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCertificadoList10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
