// The research outbox against its yardsticks, in the same run: load_unlocked of an 8 MiB queue
// against reading the file and parsing each line with the JSON record reader; push_payloads of
// one 40 KiB capture into a workspace of 199 such rows (with 2 MiB of other workspaces' rows)
// against one load_unlocked and one save_unlocked of the same queue; flush_with of 200 queued
// captures against a loopback service answering 200, against 200 bare POSTs of the same bodies
// with a find_delivery and a settle_delivery per row.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "loopback_http.hpp"
#include "paired.hpp"

#include "json/json.hpp"
#include "net/http.hpp"
#include "research/brelm_outbox.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::bench {
namespace {

using research::brelm_outbox::BrelmOutboxItem;

// A capture of about 64 bytes per item.
research::monid_persist::MonidCapture capture_of(int i, int item_count = 300) {
  research::monid_persist::MonidCapture c;
  c.provider = "apify";
  c.endpoint = "instagram/profile";
  c.args = nlohmann::json{{"username", "h" + std::to_string(i)}};
  // Every capture carries this same hash, so what sets two captures apart is the username in args
  // and the delivery id of the row that holds them.
  c.args_hash = std::string(64, 'a');
  nlohmann::json items = nlohmann::json::array();
  for (int k = 0; k < item_count; ++k)
    items.push_back({{"id", k}, {"caption", "post caption number " + std::to_string(k)}, {"likes", k * 3.5}});
  c.response = nlohmann::json{{"items", items}};
  c.http_ok = true;
  return c;
}

// Captures of about 40 KiB each with a few jobs between them, 8 MiB in all.
void plant_queue() {
  // Google Benchmark may enter a benchmark function several times while it settles the iteration
  // count; the static initialiser keeps the planting to one run per process.
  static const bool planted = [] {
    (void)bench_root();
    std::vector<BrelmOutboxItem> rows;
    std::uint64_t bytes = 0;
    // The whole list is measured again after each row, so the loop ends on the first row that
    // brings the serialised queue to 8,388,608 bytes or more.
    for (int i = 0; bytes < (std::uint64_t{8} << 20); ++i) {
      // Rows 3, 7, 11 and so on are jobs, so the load meets both kinds of payload, three captures
      // to each job.
      if (i % 4 == 3) {
        rows.push_back({"job-" + std::to_string(i), "u-bench", "o1",
                        research::monid_jobs::MonidJobRequest{"instagram", "h" + std::to_string(i), "c1"}});
      } else {
        rows.push_back({"cap-" + std::to_string(i), "u-bench", "o1", capture_of(i)});
      }
      bytes = *research::brelm_outbox::serialized_queue_bytes(rows);
    }
    // In this benchmark, load_unlocked and save_unlocked are called with file_lock() held by the
    // caller, while push_payloads, flush_with, find_delivery and settle_delivery are called
    // without it.
    std::lock_guard lock(research::brelm_outbox::file_lock());
    if (!research::brelm_outbox::save_unlocked(rows)) std::abort();
    return true;
  }();
  (void)planted;
}

void BM_LoadAnEightMebibyteQueue(benchmark::State& state) {
  plant_queue();
  const auto path = research::brelm_outbox::queue_path();
  // Each side hands back the seconds it measured itself, so work placed outside seconds_of stays
  // out of the ratio.
  run_paired(
      state,
      [&] {
        return seconds_of([&] {
          std::lock_guard lock(research::brelm_outbox::file_lock());
          auto rows = research::brelm_outbox::load_unlocked();
          // An empty result aborts too, since a load that found no rows would pass for a very fast
          // one.
          if (!rows || rows->empty()) std::abort();
          benchmark::DoNotOptimize(rows);
        });
      },
      [&] {
        return seconds_of([&] {
          auto bytes = fsutil::read_file_bytes(path);
          if (!bytes) std::abort();
          std::vector<BrelmOutboxItem> rows;
          std::string_view rest = *bytes;
          while (!rest.empty()) {
            // For "A\nB" the first pass finds end = 1, parses "A" and leaves "B"; the second finds
            // npos, so substr takes all that is left and rest becomes empty. A closing newline
            // also leaves rest empty, so no blank row is parsed.
            const std::size_t end = rest.find('\n');
            auto row = json::from_text<BrelmOutboxItem>(rest.substr(0, end));
            if (!row) std::abort();
            rows.push_back(std::move(*row));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
          }
          benchmark::DoNotOptimize(rows);
        });
      });
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_LoadAnEightMebibyteQueue)->Unit(benchmark::kMillisecond);

// Captures of 40 KiB.
research::monid_persist::MonidCapture big_capture_of(int i) { return capture_of(i, 640); }

void BM_PushACaptureInto199(benchmark::State& state) {
  if (!sign_in_bench_root()) std::abort();
  // The planted rows take their owner and workspace from this context and push_payloads is given
  // the same one, so it has to exist before the rows are built.
  auto context = research::ResearchContext::capture(account_boundary::generation());
  if (!context) std::abort();
  // Other workspaces' rows first, then the workspace's 199, as a queue fills over time.
  std::vector<BrelmOutboxItem> rows;
  std::uint64_t other = 0;
  // At about 40 KiB a capture, some fifty rows are enough to reach 2 MiB.
  for (int i = 0; other < (std::uint64_t{2} << 20); ++i) {
    rows.push_back({"other-" + std::to_string(i), "u-other", "o-other", big_capture_of(i)});
    other = *research::brelm_outbox::serialized_queue_bytes(rows);
  }
  for (int i = 0; i < 199; ++i)
    rows.push_back({"cap-" + std::to_string(i), context->owner_id, context->active_org, big_capture_of(i)});
  {
    std::lock_guard lock(research::brelm_outbox::file_lock());
    if (!research::brelm_outbox::save_unlocked(rows)) std::abort();
  }
  const auto path = research::brelm_outbox::queue_path();
  // Both sides write these exact bytes back before each timing. Without that, every push would
  // work on the queue the previous one left, and the two sides would no longer handle the same
  // input.
  const std::string planted = *fsutil::read_file_bytes(path);
  // Index 1000 is above every index planted, so the username h1000 occurs in no queued row.
  const auto capture = big_capture_of(1000);
  run_paired(
      state,
      [&] {
        if (!fsutil::write_atomic(path, planted)) std::abort();
        return seconds_of([&] {
          if (!research::brelm_outbox::push_payloads(*context, {capture})) std::abort();
        });
      },
      [&] {
        if (!fsutil::write_atomic(path, planted)) std::abort();
        return seconds_of([&] {
          std::lock_guard lock(research::brelm_outbox::file_lock());
          auto loaded = research::brelm_outbox::load_unlocked();
          // rows is unchanged since it was saved, so its size shows that the yardstick read the
          // whole queue.
          if (!loaded || loaded->size() != rows.size()) std::abort();
          if (!research::brelm_outbox::save_unlocked(*loaded)) std::abort();
        });
      });
  state.counters["bytes"] = static_cast<double>(planted.size());
  state.counters["capture_bytes"] = static_cast<double>(json::to_compact(capture).size());
}
BENCHMARK(BM_PushACaptureInto199)->Unit(benchmark::kMillisecond);

void BM_FlushTwoHundredCaptures(benchmark::State& state) {
  if (!sign_in_bench_root()) std::abort();
  // The service is static, so it outlives repeated entries into this function, and the started
  // guard keeps it from being started twice. The route is registered before start(), so it is
  // there for the first request.
  static LoopbackHttp service;
  static const bool started = [] {
    service.server.Post(std::string(research::brelm_outbox::kCapturesPath),
                        [](const httplib::Request&, httplib::Response& res) {
                          // No status is set here, so httplib answers 200, the status the
                          // yardstick checks for.
                          res.set_content("{\"taken\":true}", "application/json");
                        });
    service.start();
    return true;
  }();
  (void)started;
  auto context = research::ResearchContext::capture(account_boundary::generation());
  // The yardstick dereferences session_token for its Authorization header, so a context without
  // one cannot go on.
  if (!context || !context->session_token) std::abort();
  // A release build's own server address comes before the settings; the drain posts to the
  // context's base, so the context is pointed at the loopback service.
  context->server_base = service.url();

  constexpr int kRows = 200;
  std::vector<BrelmOutboxItem> rows;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({"cap-" + std::to_string(i), context->owner_id, context->active_org, capture_of(i, 20)});
    // This reference points into rows and is used up before the next push_back, which may move the
    // elements. Each body is built from its own row's ids, so bodies[i] belongs to rows[i].
    const auto& capture = std::get<research::monid_persist::MonidCapture>(rows.back().payload);
    bodies.push_back(json::dump_compact(
        research::monid_persist::body_json(capture, rows.back().delivery_id, rows.back().org_id)));
  }
  const auto path = research::brelm_outbox::queue_path();
  {
    std::lock_guard lock(research::brelm_outbox::file_lock());
    if (!research::brelm_outbox::save_unlocked(rows)) std::abort();
  }
  const std::string planted = *fsutil::read_file_bytes(path);
  // A queue that cannot be read counts as not drained. The lambda takes the file lock itself, so
  // it is called only after the timed work has returned.
  const auto drained = [&] {
    std::lock_guard lock(research::brelm_outbox::file_lock());
    auto left = research::brelm_outbox::load_unlocked();
    return left && left->empty();
  };
  const http::Client client;
  const std::string url = service.url() + std::string(research::brelm_outbox::kCapturesPath);
  run_paired(
      state,
      [&] {
        if (!fsutil::write_atomic(path, planted)) std::abort();
        // The outcome of flush_with is judged by the queue it leaves: rows still queued would mean
        // less work was timed than the yardstick does.
        const double s = seconds_of([&] { research::brelm_outbox::flush_with(*context, CancelToken::never()); });
        if (!drained()) std::abort();
        return s;
      },
      [&] {
        // The flush has just emptied the queue, so without this restore the first find_delivery
        // would find no row and abort.
        if (!fsutil::write_atomic(path, planted)) std::abort();
        const double s = seconds_of([&] {
          for (int i = 0; i < kRows; ++i) {
            auto item = research::brelm_outbox::find_delivery(*context, rows[i].delivery_id);
            // The outer test catches a failed lookup, the inner one a lookup that found no such
            // row.
            if (!item || !*item) std::abort();
            http::Request request;
            request.method = "POST";
            request.url = url;
            request.headers = {{"Authorization", "Bearer " + *context->session_token, true},
                               {"Content-Type", "application/json", false}};
            // The body is not moved out of bodies, because later iterations post it again.
            request.body = bodies[i];
            auto answer = client.send(std::move(request));
            if (!answer || answer->status() != 200) std::abort();
            (void)answer->read_head(4096);
            // value_or(false) makes a failed call and an answer of false abort alike; the 200
            // settles together must leave the queue empty for the check below.
            if (!research::brelm_outbox::settle_delivery(*context, **item, std::nullopt).value_or(false))
              std::abort();
          }
        });
        if (!drained()) std::abort();
        return s;
      });
  state.counters["rows"] = kRows;
  state.counters["queue_bytes"] = static_cast<double>(planted.size());
}
// The count is fixed rather than chosen by the library: six iterations already mean 1,200 bare
// POSTs besides six full flushes.
BENCHMARK(BM_FlushTwoHundredCaptures)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
}  // namespace zorv::bench

BENCHMARK_MAIN();
