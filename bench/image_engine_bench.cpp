// The cloud image engines' heavy paths against loopback fakes over TLS. Release build only:
//   ZORV_JOBS=2 scripts/build release
//   build/release/image_engine_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The ratios that matter (medians):
//   OpenRouterCallOnce / ParseAndDecode <= 1.3 in time and <= 2.5 in peak memory ("peak_mb"):
//     one reply of 4 x 6 MB PNG data URLs, the engine's request and decode against a fetch of
//     the same body, json::parse and base64_decode of its four images;
//   FalDownloadOutputs / FetchEach <= 1.1: 4 x 20 MB outputs through the download rule against
//   http::Client::fetch of the same links.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "bench_root.hpp"
#include "comfy/endpoints.hpp"
#include "core/hash.hpp"
#include "imagegen/cloud_engines.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"
#include "peak_memory.hpp"
#include "support/fake_http.hpp"
#include "support/test_tls.hpp"
#include "workspace/settings_store.hpp"

namespace {

using Json = nlohmann::json;
using namespace zorv;

// Runs the image engines' request and download code against a fake TLS server in the same process,
// next to plain fetches of the same bodies. One shared fixture prepares the certificate, key,
// endpoints, provider base and reply bodies, and each case obtains it before its loop, so that
// setup is not timed. The fixture changes process-wide settings, so it has to exist before any
// engine call. The chat cases also record the largest memory rise over their iterations.
constexpr const char* kBenchKey = "sk-or-v1-bench0123456789";

// A PNG signature and header, then `size` bytes in all of noise: what the render output rule reads.
std::string png_of(std::size_t size) {
  // The length is given because the literal holds zero bytes and would otherwise end at the first
  // one. 33 is the 8-byte signature, 4 bytes of length, 4 of chunk name, 13 of header data and 4
  // of checksum.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x04\0\0\0\x04\0\x08\x06\0\0\0\0\0\0\0", 33);
  // The fixed seed gives the same bytes on each call and run, so timings are comparable and the
  // four images are identical.
  std::mt19937 rng(3);
  b.reserve(size);
  while (b.size() < size) b.push_back(static_cast<char>(rng()));
  return b;
}

// Members are initialised in the order they are declared, before the constructor body runs, so
// cert must stay above server, which is built from it.
struct Fixture {
  Fixture() {
    bench::bench_root();
    ca_path = (bench::bench_root() / "ca.pem").string();
    // The temporary stream closes at the end of this statement, so the certificate is on disk
    // before anything is given its path.
    std::ofstream(ca_path) << cert.cert_pem;
    workspace::install_settings_services();
    if (!account::set_local_openrouter_key(std::nullopt, kBenchKey)) std::abort();
    comfy::Endpoints e;
    e.ca_file = ca_path;
    e.request_timeout = std::chrono::seconds(120);
    e.download_policy = web::AddressPolicy{
        [](const web::IpAddress& a) { return a == *web::parse_ip_literal("127.0.0.1"); },
        [](const std::string&, std::uint16_t, const CancelToken&) -> web::ResolveResult {
          return std::unexpected(std::string("no names"));
        },
        ca_path};
    comfy::set_endpoints_for_testing(e);
    llm::BaseTable bases = llm::default_bases();
    // Only this provider's base is replaced; the rest of the default table is kept. The /api/
    // prefix is what the server's fallback looks for when it chooses the JSON reply.
    bases[llm::Provider::OpenRouter] = server.url("/api/v1");
    llm::set_default_bases(bases);

    Json images = Json::array();
    // 6 MiB becomes exactly 8 MiB in Base64, so the four images make a reply of a little over 32
    // MiB.
    for (int i = 0; i < 4; ++i)
      images.push_back({{"type", "image_url"},
                        {"image_url", {{"url", "data:image/png;base64," + hash::base64_encode(png_of(6u << 20))}}}});
    chat_reply = Json{{"choices", {{{"message", {{"role", "assistant"}, {"images", images}}}}}},
                      {"usage", {{"cost", 0.1}}}}
                     .dump();
    file = png_of(20u << 20);
    // The handler captures this, so the fixture must not be copied or moved. It picks the answer
    // by path alone: /api/v1/chat/completions gets the chat reply, /out/2.png the PNG file.
    server.set_fallback([this](const test::RecordedRequest& r) {
      test::FakeResponse a;
      a.chunked = false;
      a.content_type = r.path.starts_with("/api/") ? "application/json" : "image/png";
      a.body = {{r.path.starts_with("/api/") ? chat_reply : file, {}}};
      return a;
    });
    for (int i = 0; i < 4; ++i) links.push_back(server.url("/out/" + std::to_string(i) + ".png"));
    // result starts as null; the index turns it into an object and push_back turns images into an
    // array. It lists the same links that FetchEach reads, so both download cases move the same
    // bytes.
    for (const auto& l : links) result["images"].push_back({{"url", l}, {"content_type", "image/png"}});
  }

  test::TestCertificate cert = test::make_test_certificate({"localhost"});
  std::string ca_path;
  test::FakeHttpServer server{cert};
  std::string chat_reply;
  std::string file;
  std::vector<std::string> links;
  Json result;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fake's certificate is known only from the fixture's own file, so the client has to be given
// it.
http::Client bench_client() {
  http::ClientOptions o;
  o.ca_file = fixture().ca_path;
  o.total_timeout = std::chrono::seconds(120);
  return http::Client(o);
}

void OpenRouterCallOnce(benchmark::State& state) {
  auto& f = fixture();
  const Json parts = Json::array({{{"type", "text"}, {"text", "a lamp"}}});
  const http::Client client = bench_client();
  double peak = 0;
  for (auto _ : state) {
    bench::PeakMemory mem;
    auto got = imagegen::openrouter_call_once(kBenchKey, "google/img", parts, client, 0);
    // Fewer than four images would mean less work and a misleadingly good time, so the case is
    // reported as failed.
    if (got.outputs.size() != 4) state.SkipWithError("no images");
    // Read while the decoded outputs are still alive; the counter keeps the worst iteration.
    peak = std::max(peak, mem.rise_mb());
    benchmark::DoNotOptimize(got);
  }
  state.counters["peak_mb"] = peak;
}
// Wall time is the measure because the server's work and the waiting for it are not in this
// thread's CPU time.
BENCHMARK(OpenRouterCallOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void ParseAndDecode(benchmark::State& state) {
  auto& f = fixture();
  const http::Client client = bench_client();
  double peak = 0;
  for (auto _ : state) {
    bench::PeakMemory mem;
    // The server ignores the request body, so an empty object brings back the same reply the
    // engine gets.
    auto reply = client.fetch({.method = "POST", .url = f.server.url("/api/v1/chat/completions"), .body = "{}"});
    const Json j = Json::parse(reply->body);
    std::vector<hash::Bytes> images;
    for (const auto& image : j["choices"][0]["message"]["images"]) {
      // Takes a reference to avoid copying an 8 MiB string, which would add to both time and peak
      // memory.
      const std::string& url = image["image_url"]["url"].get_ref<const std::string&>();
      // Decoding starts after the comma that ends the data URL's prefix, here at offset 22.
      images.push_back(*hash::base64_decode(std::string_view(url).substr(url.find(',') + 1)));
    }
    peak = std::max(peak, mem.rise_mb());
    benchmark::DoNotOptimize(images);
  }
  state.counters["peak_mb"] = peak;
}
BENCHMARK(ParseAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void FalDownloadOutputs(benchmark::State& state) {
  auto& f = fixture();
  const http::Client client = bench_client();
  for (auto _ : state) {
    auto got = imagegen::fal_download_outputs(client, f.result, CancelToken::never());
    if (got.size() != 4) state.SkipWithError("no outputs");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(FalDownloadOutputs)->Unit(benchmark::kMillisecond)->UseRealTime();

void FetchEach(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // A client per link, as each download of the engine makes its own.
    std::vector<std::string> bodies;
    // Keeps all four bodies until the iteration ends.
    for (const auto& l : f.links) bodies.push_back(bench_client().fetch({.url = l})->body);
    benchmark::DoNotOptimize(bodies);
  }
}
BENCHMARK(FetchEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
