// The shop-research connector's costs against their yardsticks, in the same run:
// - args_hash of a 1 MiB nested value against json::dump_compact plus sha256_hex of it;
// - token_for_active with the organisation's token stored against one registry load plus one
//   secret read, and against the reads it makes (the active organisation, which parses the
//   settings file, plus one secret read).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "paired.hpp"

#include "account/secret_store.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "research/fastmoss.hpp"
#include "research/fastmoss_persist.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::bench {
namespace {

using Json = nlohmann::json;

// About 1 MiB: objects of mixed members, nested three deep, with non-ASCII text and numbers.
Json one_mib_value() {
  Json value = Json::object();
  for (int i = 0; value.dump().size() < (std::size_t{1} << 20); ++i) {
    Json item = {{"keyword", "th\u00e9 vert " + std::to_string(i)},
                 {"market", i % 2 == 0 ? "US" : "GB"},
                 {"price", i * 0.125},
                 {"count", i},
                 {"tags", Json::array({"a", "b\tc", "\u65e5\u672c"})},
                 {"nested", {{"z", {{"deep", std::string(40, 'x')}}}, {"a", nullptr}}}};
    value["k" + std::to_string(i * 7919 % 100003)] = std::move(item);
  }
  return value;
}

void BM_ArgsHashOfOneMiB(benchmark::State& state) {
  const Json value = one_mib_value();
  state.counters["bytes"] = static_cast<double>(json::dump_compact(value).size());
  run_paired(
      state,
      [&] {
        return seconds_of(
            [&] { benchmark::DoNotOptimize(research::fastmoss_persist::args_hash(value)); });
      },
      [&] {
        return seconds_of(
            [&] { benchmark::DoNotOptimize(hash::sha256_hex(json::dump_compact(value))); });
      });
}
BENCHMARK(BM_ArgsHashOfOneMiB)->Unit(benchmark::kMillisecond);

void arrange_root() {
  static const bool done = [] {
    (void)bench_root();
    types::Registry r;
    for (const char* id : {"o1", "o2", "o3"})
      r.orgs.push_back(types::Org{id, std::string("Studio ") + id, "2026-01-01T00:00:00Z", {}});
    registry::save_registry_unchecked(r);
    if (!workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }))
      std::abort();
    if (!account::set_secret("mcp_token_o1_shop", "shop-token")) std::abort();
    return true;
  }();
  (void)done;
}

void BM_TokenForActive(benchmark::State& state) {
  arrange_root();
  const auto root = fsutil::data_root();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          if (!research::fastmoss::token_for_active("shop")) std::abort();
        });
      },
      [&] {
        return seconds_of([&] {
          benchmark::DoNotOptimize(registry::load_registry_shared());
          if (!account::get_secret_ns_in(root, "workspace", "mcp_token_o1_shop")) std::abort();
        });
      });
}
BENCHMARK(BM_TokenForActive);

void BM_TokenForActiveAgainstItsReads(benchmark::State& state) {
  arrange_root();
  const auto root = fsutil::data_root();
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          if (!research::fastmoss::token_for_active("shop")) std::abort();
        });
      },
      [&] {
        return seconds_of([&] {
          benchmark::DoNotOptimize(workspace::active_org_in(root));
          if (!account::get_secret_ns_in(root, "workspace", "mcp_token_o1_shop")) std::abort();
        });
      });
}
BENCHMARK(BM_TokenForActiveAgainstItsReads);

}  // namespace
}  // namespace zorv::bench

BENCHMARK_MAIN();
