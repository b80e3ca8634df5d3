// The research context's costs against their yardsticks, in the same run:
// - a capture followed by ensure_current against one account-boundary write plus direct reads of
//   the files they read (owner, settings and registry parsed, session secret, research entity);
//   ensure_current reads the owner, settings and registry a second time by design;
// - await_while_current around a 4 MiB loopback POST against the bare POST (median of 30);
// - the commerce and social excerpts of a 4 MiB answer with its parse, against the parse alone.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "loopback_http.hpp"
#include "paired.hpp"

#include "account/secret_store.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "registry/project_store.hpp"
#include "research/brelm_research.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::bench {
namespace {

using Json = nlohmann::json;

void arrange_root() {
  static const bool done = [] {
    if (!sign_in_bench_root()) std::abort();
    types::Registry r;
    for (const char* id : {"o1", "o2"}) r.orgs.push_back(types::Org{id, id, "2026-01-01T00:00:00Z", {}});
    registry::save_registry_unchecked(r);
    if (!identity::set_local_account_owner("u-bench")) std::abort();
    if (!research::set_current_entity_id("c-bench")) std::abort();
    return true;
  }();
  (void)done;
}

void BM_CaptureThenEnsureCurrent(benchmark::State& state) {
  arrange_root();
  const auto root = fsutil::data_root();
  const std::uint64_t g = account_boundary::generation();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          auto context = research::ResearchContext::capture(g);
          if (!context || !context->ensure_current()) std::abort();
          benchmark::DoNotOptimize(context->session_token);
        });
      },
      [&] {
        return seconds_of([&] {
          auto write = account_boundary::begin_write(g);
          if (!write) std::abort();
          benchmark::DoNotOptimize(identity::local_account_owner_in(root));
          // The settings and the registry read as documents, as the readers of the capture do.
          benchmark::DoNotOptimize(
              json::parse_value(*fsutil::read_file_bytes(workspace::settings_file_path())));
          benchmark::DoNotOptimize(json::parse_value(*fsutil::read_file_bytes(root / "registry.json")));
          benchmark::DoNotOptimize(account::get_secret_ns_in(root, "workspace", "zorv_session"));
          benchmark::DoNotOptimize(fsutil::read_file_bytes(root / research::kResearchEntityFile));
        });
      });
}
BENCHMARK(BM_CaptureThenEnsureCurrent);

void BM_AwaitAroundLoopbackPost(benchmark::State& state) {
  arrange_root();
  static LoopbackHttp http;
  static const bool started = [] {
    http.server.Post("/brelm/monid/v2/jobs", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    http.start();
    return true;
  }();
  (void)started;
  const auto context = research::ResearchContext::capture(account_boundary::generation());
  if (!context) std::abort();
  const http::Client client;
  const std::string body(std::size_t{4} << 20, 'x');
  const auto post = [&](const CancelToken& cancel) -> std::expected<int, AppError> {
    http::Request request;
    request.method = "POST";
    request.url = http.url() + "/brelm/monid/v2/jobs";
    request.body = body;
    auto answer = client.fetch(std::move(request), cancel);
    if (!answer) return std::unexpected(http::to_app_error(answer.error()));
    return answer->status;
  };
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          if (context->await_while_current(post).value_or(0) != 200) std::abort();
        });
      },
      [&] {
        return seconds_of([&] {
          if (post(CancelToken::never()).value_or(0) != 200) std::abort();
        });
      });
}
BENCHMARK(BM_AwaitAroundLoopbackPost)->Iterations(4)->Repetitions(30)->ReportAggregatesOnly(true);

// About 4 MiB: many products, profiles and videos, of which the excerpts look at a few.
std::string big_answer() {
  Json answer = {{"market", "US"}, {"shop", {{"name", "Acme"}}}, {"capture_count", 12}};
  Json products = Json::array(), profiles = Json::array(), videos = Json::array();
  for (int i = 0; i < 12000; ++i) {
    products.push_back({{"title", "product number " + std::to_string(i)},
                        {"price", i * 1.5},
                        {"description", std::string(120, 'd')}});
    profiles.push_back({{"platform", "tiktok"}, {"handle", "h" + std::to_string(i)},
                        {"display_name", "Creator " + std::to_string(i)}});
    videos.push_back({{"id", i}, {"caption", std::string(100, 'v')}});
  }
  answer["products"] = std::move(products);
  answer["profiles"] = std::move(profiles);
  answer["videos"] = std::move(videos);
  return answer.dump();
}

void BM_ExcerptsOfALargeAnswer(benchmark::State& state) {
  const std::string text = big_answer();
  state.counters["bytes"] = static_cast<double>(text.size());
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          const Json value = Json::parse(text);
          benchmark::DoNotOptimize(research::commerce_excerpt(value));
          benchmark::DoNotOptimize(research::social_excerpt(value));
        });
      },
      [&] {
        return seconds_of([&] { benchmark::DoNotOptimize(Json::parse(text)); });
      });
}
BENCHMARK(BM_ExcerptsOfALargeAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::bench

BENCHMARK_MAIN();
