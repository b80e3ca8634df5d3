// Web grounding over a loopback Brave service answering ten results: the whole search (its own
// client, the request, the capped read, the parse and the reduction to results) against the bare
// transfer of the same reply with one JSON parse of it.
//   build/release/grounding_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "loopback_http.hpp"
#include "net/http.hpp"
#include "paired.hpp"
#include "web/grounding.hpp"

namespace {

using namespace zorv;

std::string ten_results() {
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    results.push_back({{"title", fmt::format("Concert <strong>{}</strong> in Paris this week", i)},
                       {"url", fmt::format("https://events.example/paris/{}", i)},
                       {"description", fmt::format("Listings for night {}: jazz, <em>classical</em> and "
                                                   "rock &amp; more across the city's venues.", i)},
                       {"age", "2 days ago"},
                       {"language", "en"}});
  }
  return nlohmann::json{{"type", "search"}, {"web", {{"type", "search"}, {"results", results}}}}.dump();
}

struct BraveFake {
  bench::LoopbackHttp http;
  std::string reply = ten_results();
  BraveFake() {
    http.server.Get("/res/v1/web/search", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply, "application/json");
    });
    http.start();
  }
};

void bare_get(const http::Client& client, const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  auto reply = client.fetch(std::move(request));
  if (!reply || reply->status != 200) std::abort();
  benchmark::DoNotOptimize(nlohmann::json::parse(reply->body));
}

// The yardstick builds a client per request, as every search does, so both sides pay one
// connection.
void BM_SearchInVsBareGet(benchmark::State& state) {
  BraveFake fake;
  const web::GroundingCtx ctx{std::nullopt, std::string("bench-brave-token")};
  const std::string url = fake.http.url() + "/res/v1/web/search?q=Paris%20this%20week&count=10";
  bench::run_paired(
      state,
      [&] {
        return bench::seconds_of([&] {
          auto found = web::search_in("Paris this week", ctx, "http://127.0.0.1:9", fake.http.url(), 10);
          if (!found || found->size() != 10) std::abort();
        });
      },
      [&] { return bench::seconds_of([&] { bare_get(http::Client(), url); }); });
}
BENCHMARK(BM_SearchInVsBareGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
