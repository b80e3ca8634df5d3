// The document ingest of 20 documents of 24,000 characters, the loopback model answering 10
// items for each at once and the loopback embedding service answering every item, against the
// same store calls made directly for each document (document_text, 10 x (append + embed),
// reconcile, mark). Each iteration runs both on fresh entities whose documents and text cache
// were prepared outside the timing, in alternating order. BM_IngestOverDirect reports
// ingest_ms and direct_ms (per 20 documents) and their ratio (target: at most 1.3).
// Run: build/release/document_ingest_bench

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/document_ingest.hpp"
#include "bench_root.hpp"
#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "core/text.hpp"
#include "llm/client.hpp"
#include "llm/provider.hpp"
#include "loopback_http.hpp"
#include "memory/embedding_writes.hpp"
#include "memory/engine.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/reconcile.hpp"
#include "store/account_boundary.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Compares the application's document ingest with the bare store calls for the same work. Services
// starts a loopback server for chat and embeddings and points the settings, provider addresses and
// key at it, so it has to exist before either side runs. Each round prepares two fresh entities,
// then times run_document_ingest on one and direct() on the other, adding the seconds to separate
// totals. The counters at the end are averages of those totals over the rounds.
constexpr int kDocuments = 20;
constexpr int kItems = 10;
constexpr const char* kKey = "zk-bench";

// The chat handler serves this text and direct() parses it, so both sides start from the same ten
// items. Kinds alternate: item 0 is palette, item 1 tone.
std::string reply_items() {
  Json items = Json::array();
  for (int i = 0; i < kItems; ++i)
    items.push_back({{"kind", i % 2 ? "tone" : "palette"},
                     {"text", "Durable brand fact number " + std::to_string(i) + " of this document."},
                     {"importance", 0.5}});
  return items.dump();
}

class Services {
 public:
  Services() {
    const std::string reply = reply_items();
    // The reply is captured by value because the handler outlives the constructor's local string.
    http_.server.Post(R"(.*/chat/completions)", [reply](const httplib::Request&, httplib::Response& res) {
      // The whole reply travels as one server-sent event followed by the end marker, so no
      // streaming delay enters the timing.
      const Json delta = {{"choices", Json::array({{{"delta", {{"content", reply}}}}})}};
      res.set_content("data: " + delta.dump() + "\n\ndata: [DONE]\n\n", "text/event-stream");
    });
    http_.server.Post(R"(.*/embeddings)", [](const httplib::Request&, httplib::Response& res) {
      Json vector = Json::array();
      // Every text gets the same 256 numbers, from 0 to 0.255.
      for (int i = 0; i < 256; ++i) vector.push_back(0.001 * i);
      res.set_content(Json{{"data", {{{"embedding", vector}}}}}.dump(), "application/json");
    });
    http_.start();
    workspace::install_settings_services();
    Json doc = Json::parse(types::settings_file_text(types::Settings{}));
    doc["ai_provider"] = "zhipu";
    std::ofstream(bench::bench_root() / "settings.json") << doc.dump(2);
    llm::BaseTable bases;
    // Each provider in kProviders gets the loopback address, not only the one named in the
    // settings, so a request through another of them arrives here too.
    for (llm::Provider p : llm::kProviders) bases[p] = http_.url() + "/v1";
    llm::set_default_bases(bases);
    ::setenv("ZHIPU_API_KEY", kKey, 1);
  }

 private:
  bench::LoopbackHttp http_;
};

// 24,000 characters, some of two bytes, different for every document.
std::string document_text_of(int n) {
  std::string out;
  // The limit counts bytes while the cut below counts characters. Only one word in seven has a
  // two-byte letter, so 26,000 bytes still hold more than 24,000 characters. n shifts the numbers:
  // the second word is brief31 for document 0 and brief32 for document 1.
  for (int w = 0; out.size() < 26000; ++w)
    out += (w % 7 == 0) ? "caf\xC3\xA9 " : "brief" + std::to_string((w * 31 + n) % 997) + " ";
  return std::string(text::cut_to_chars(out, 24000));
}

void prepare(const std::string& entity) {
  for (int d = 0; d < kDocuments; ++d) {
    auto added = clients::add_client_document(entity, "doc-" + std::to_string(d) + ".txt",
                                              document_text_of(d), std::nullopt);
    // With a document missing the two sides would do unequal work, so the run stops here.
    if (!added) std::abort();
  }
  clients::classify_documents(entity);
}

// The floor for one entity: append and embed item by item, then reconcile once per document and
// mark it. It parses the canned reply instead of asking the model, so the chat round trip counts
// only against the ingest.
void direct(const std::string& entity, const llm::LlmClient& client, const std::string& reply,
            std::uint64_t generation) {
  for (const std::string& name : clients::uningested_documents(entity)) {
    const std::optional<std::string> text = clients::document_text(entity, name);
    benchmark::DoNotOptimize(text);
    std::vector<types::MemoryItem> items = memory::MemoryEngine::parse_distilled(reply, entity, "");
    for (types::MemoryItem& item : items) {
      // Set before the append so that the stored item names its document, for example
      // doc:doc-3.txt.
      item.source_chat_id = "doc:" + name;
      (void)memory::append_memory_item_silent(entity, item);
      (void)vectordb::add_entry_for_account_generation(client, kKey, entity, item.id, item.text, item.kind,
                                                       generation, memory::signal_of(item.kind, item.text.size()));
    }
    (void)memory::reconcile_profile(entity, items);
    (void)clients::mark_document_ingested(entity, name, static_cast<std::uint32_t>(items.size()));
  }
}

void BM_IngestOverDirect(benchmark::State& state) {
  // Static, so the server and settings are set up once even if the benchmark function is called
  // again.
  static Services services;
  const std::uint64_t generation = account_boundary::generation();
  const llm::LlmClient client;
  const std::string reply = reply_items();
  double ingest_s = 0;
  double direct_s = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The round number in the name keeps an iteration from meeting documents that an earlier one
    // has already marked as ingested.
    const std::string a = "bench-ingest-" + std::to_string(round);
    const std::string b = "bench-direct-" + std::to_string(round);
    prepare(a);
    prepare(b);
    state.ResumeTiming();
    // The benchmark's own timer covers both sides together, so each side also keeps its own clock.
    const auto time_ingest = [&] {
      const auto t0 = Clock::now();
      app::run_document_ingest(nullptr, a, "", generation);
      ingest_s += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const auto time_direct = [&] {
      const auto t0 = Clock::now();
      direct(b, client, reply, generation);
      direct_s += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    // Even rounds run the ingest first and odd rounds the direct calls, so warm caches or drifting
    // load do not favour one side.
    if (round % 2 == 0) {
      time_ingest();
      time_direct();
    } else {
      time_direct();
      time_ingest();
    }
    state.PauseTiming();
    // An ingest that left documents out would look fast, so all 20 marks are required. The check
    // runs with the timer paused.
    if (clients::load_doc_ingest(a).size() != kDocuments) state.SkipWithError("the ingest did not mark every document");
    ++round;
    state.ResumeTiming();
  }
  // Seconds over all rounds become milliseconds per round: 0.4 s over 8 rounds gives 50.
  state.counters["ingest_ms"] = 1000 * ingest_s / round;
  state.counters["direct_ms"] = 1000 * direct_s / round;
  state.counters["ratio"] = direct_s > 0 ? ingest_s / direct_s : 0;
}
// The count is fixed because every iteration needs 40 newly prepared documents; being even, it
// gives each order four rounds.
BENCHMARK(BM_IngestOverDirect)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
