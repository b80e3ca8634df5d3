// The usable-key check the settings screen and the chat view make on the event loop
// (get_api_key_status) on an installation never bound to an account: it scans the machine for
// provider keys before it resolves the active one. A home holding the four shell start-up files
// (64 KiB each) and every configuration target, against an empty home in the same run.
// Target: median under 5 ms.
//
// The data root and the two homes are fresh folders under $ZORV_BENCH_DIR, else $TMPDIR, else
// /tmp, removed at exit. Run: build/release/provider_keys_bench

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "account/provider_keys.hpp"
#include "app/services.hpp"
#include "core/error.hpp"
#include "llm/keys.hpp"
#include "store/account_boundary.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::bench::bench_root;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string shell_file(std::string_view variable, std::string_view key) {
  std::string text;
  while (text.size() < 64 * 1024 - 200)
    text += "alias ll='ls -la'  # a line of padding that is not an assignment of a key\n";
  text += "export " + std::string(variable) + "=\"" + std::string(key) + "\"\n";
  return text;
}

// The home with every source filled, or an empty one.
fs::path make_home(bool full) {
  const fs::path home = bench_root() / (full ? "home-full" : "home-empty");
  fs::create_directories(home);
  if (!full) return home;
  write_text(home / ".zshrc", shell_file("ANTHROPIC_API_KEY", "sk-ant-bench-0123456789abcdef"));
  write_text(home / ".bashrc", shell_file("OPENAI_API_KEY", "sk-openai-bench-0123456789ab"));
  write_text(home / ".zprofile", shell_file("XAI_API_KEY", "xai-bench-0123456789abcdef"));
  write_text(home / ".bash_profile", shell_file("MISTRAL_API_KEY", "mistral-bench-0123456789ab"));
  write_text(home / ".config/openrouter/api_key", "sk-or-v1-bench-0123456789abcdef\n");
  write_text(home / ".config/openai/api_key", "sk-openai-raw-0123456789abcdef\n");
  write_text(home / ".openai/api_key", "sk-openai-raw2-0123456789abcdef\n");
  write_text(home / ".config/anthropic/api_key", "sk-ant-raw-0123456789abcdef\n");
  write_text(home / ".codex/config.toml", "[model]\nopenai_api_key = \"sk-codex-0123456789ab\"\n");
  write_text(home / ".codex/auth.json", Json{{"OPENAI_API_KEY", "sk-auth-0123456789abcd"}}.dump());
  Json env = Json::object();
  for (const auto& row : zorv::account::provider_variables())
    env[std::string(row.variable)] = "claude-" + std::string(row.variable) + "-0123456789";
  write_text(home / ".claude/settings.json", Json{{"env", env}}.dump(2));
  Json opencode = Json::object();
  for (const char* p : {"openrouter", "openai", "anthropic", "zhipu", "zai-coding-plan"})
    opencode[p] = {{"type", "api"}, {"key", std::string("oc-") + p + "-0123456789abcdef"}};
  write_text(home / ".local/share/opencode/auth.json", opencode.dump(2));
  write_text(home / ".aider.conf.yml",
             "openai-api-key: sk-aider-0123456789abcd\nanthropic-api-key: sk-ant-aider-0123456789\n");
  return home;
}

bool api_key_status() {
  auto write = zorv::account_boundary::begin_write(zorv::account_boundary::generation());
  if (!write) return false;
  (void)zorv::account::seed_missing_provider_keys();
  try {
    (void)zorv::llm::active_key();
    return true;
  } catch (const zorv::AppError&) {
    return false;
  }
}

void BM_ApiKeyStatus(benchmark::State& state) {
  static const bool installed = [] {
    bench_root();
    zorv::app::install_services();
    return true;
  }();
  (void)installed;
  const fs::path home = make_home(state.range(0) != 0);
  zorv::account::set_environment_lookup(
      [home](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return home.string();
        return std::nullopt;
      });
  for (auto _ : state) benchmark::DoNotOptimize(api_key_status());
  zorv::account::set_environment_lookup({});
}
BENCHMARK(BM_ApiKeyStatus)
    ->ArgName("full_home")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
