// The settings page's agent statuses and the sign-in assessment, each beside a yardstick in the
// same run:
// - the five statuses of backends_list_cmd (one probe after another) with five fake tools on
//   PATH, beside five sequential process::run of the same scripts with "--version";
// - check_auth of codex with a 1 MiB ~/.codex/auth.json of 10,000 members nested 8 deep, beside
//   one json::parse_outside of the same file.
// Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/backend_status_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratios of the medians (targets):
//   BackendsList / FiveVersionRuns        <= 1.2
//   CheckAuthLargeFile / ParseLargeFile   <= 1.5

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "backends/catalogue.hpp"
#include "backends/sign_in.hpp"
#include "backends/status.hpp"
#include "json/json.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path root;
  fs::path bin;
  fs::path home;       // the listing's: empty
  fs::path auth_home;  // check_auth's: the large credential file
  std::string auth_text;
  Setup() {
    root = fs::temp_directory_path() / ("zorv-backend-status-bench-" + std::to_string(::getpid()));
    bin = root / "bin";
    home = root / "home";
    auth_home = root / "auth-home";
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_directories(auth_home / ".codex");
    // A data root of its own, as the application runs with ZORV_DATA_ROOT: the secret store
    // answers from its files and asks no system keychain.
    fs::create_directories(root / "data");
    ::setenv("ZORV_DATA_ROOT", (root / "data").c_str(), 1);
    for (const char* name : {"claude", "codex", "gemini", "cursor-agent", "pi"}) {
      std::ofstream(bin / name) << "#!/bin/sh\necho '" << name << " 1.0.0'\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    ::setenv("PATH", (bin.native() + ":/usr/bin:/bin").c_str(), 1);
    // 10,000 members: 1,250 groups, each seven objects deep around eight members, padded to 1 MiB.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    const std::string pad(85, 'p');
    for (int g = 0; g < 1250; ++g) {
      nlohmann::ordered_json leaf = nlohmann::ordered_json::object();
      for (int m = 0; m < 8; ++m) leaf["m" + std::to_string(m)] = pad;
      if (g == 1249) leaf["exp"] = 4102444800;  // 2100-01-01
      for (int d = 0; d < 7; ++d) leaf = nlohmann::ordered_json{{"d", leaf}};
      doc["g" + std::to_string(g)] = leaf;
    }
    auth_text = doc.dump();
    if (auth_text.size() > 1'048'576) auth_text.clear();
    std::ofstream(auth_home / ".codex/auth.json") << auth_text;
    const std::string h = home.native();
    zorv::account::set_environment_lookup([h](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return h;
      return std::nullopt;
    });
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BackendsList(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& spec : zorv::backends::kBackends)
      out.push_back(zorv::backends::to_json(zorv::backends::status_for(spec)));
    if (out.size() != 5 || out[4]["version_first_line"] != "pi 1.0.0") {
      state.SkipWithError("a fake tool did not answer");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

void FiveVersionRuns(benchmark::State& state) {
  const Setup& s = setup();
  zorv::process::Options opts;
  opts.args = {"--version"};
  for (auto _ : state) {
    for (const char* name : {"claude", "codex", "gemini", "cursor-agent", "pi"}) {
      auto r = zorv::process::run((s.bin / name).native(), opts);
      if (!r || r->out.empty()) {
        state.SkipWithError("a fake tool did not answer");
        return;
      }
      benchmark::DoNotOptimize(r->out.data());
    }
  }
}

void CheckAuthLargeFile(benchmark::State& state) {
  const Setup& s = setup();
  if (s.auth_text.empty()) {
    state.SkipWithError("the credential file grew past 1 MiB");
    return;
  }
  const auto& codex = *zorv::backends::spec("codex");
  for (auto _ : state) {
    auto a = zorv::backends::check_auth(codex, s.auth_home, std::nullopt);
    if (a.validity != zorv::backends::AuthState::Valid) {
      state.SkipWithError("the marker was not found");
      return;
    }
    benchmark::DoNotOptimize(a.detail.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.auth_text.size()));
}

void ParseLargeFile(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    auto doc = zorv::json::parse_outside(s.auth_text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.auth_text.size()));
}

}  // namespace

BENCHMARK(BackendsList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FiveVersionRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CheckAuthLargeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseLargeFile)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
