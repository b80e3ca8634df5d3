/*
 * Builds telemetry entries and prices, writes them as JSON lines under a temporary root, and fixes
 * the time that the code under test sees. A test usually makes entries, turns them into text with
 * lines_of, stores that with write_text and then calls the usage functions. Caches outlive a
 * single test within the process, so the fixture clears them on both sides of each one. A derived
 * fixture that overrides SetUp has to call this one first, since set_now needs the clock made
 * there.
 */
#pragma once
// Shared fixture of the usage tests: a private data root, a fake clock at a chosen UTC time, and
// the process-wide caches and stand-ins of the usage area reset around every test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chat/spend_records.hpp"
#include "chat/usage_records.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "support/temp_root.hpp"
#include "usage/internal/window_index.hpp"
#include "usage/neighbours.hpp"
#include "usage/scope_telemetry.hpp"

namespace zorv::usage::test {

namespace fs = std::filesystem;

// Throws on text that does not parse, so a mistyped time stops the test instead of running it at
// some other moment.
inline SystemTime at(std::string_view rfc3339) {
  auto t = timefmt::parse_rfc3339(rfc3339);
  if (!t) throw std::invalid_argument("bad time in test: " + std::string(rfc3339));
  return *t;
}

inline chat::TelemetryEntry entry(std::string ts, std::string model, std::uint32_t in,
                                  std::uint32_t out, bool success = true,
                                  std::optional<double> cost = std::nullopt) {
  chat::TelemetryEntry e;
  e.timestamp = std::move(ts);
  e.model = std::move(model);
  e.tokens_in = in;
  e.tokens_out = out;
  // A fixed latency; tests that check latencies overwrite it.
  e.latency_ms = 100;
  e.success = success;
  e.cost = cost;
  return e;
}

inline chat::EnginePricing price(std::string id, double prompt, double completion) {
  return chat::make_engine_pricing(std::move(id), "name", "source", prompt, completion);
}

// Without `append` the old content is replaced. The folders are made first because ofstream does
// not create them, and binary mode keeps the bytes exactly as given.
inline void write_text(const fs::path& p, std::string_view text, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

// A file that cannot be opened reads as an empty string, so check that it exists where the
// difference matters.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string lines_of(const std::vector<chat::TelemetryEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += json::to_compact(e) + "\n";
  return out;
}

class UsageTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>(at("2026-03-07T12:00:00Z"));
    // The clock that was installed is kept for TearDown. clock_ is shared with the code under
    // test, so set_now takes effect there at once.
    previous_clock_ = set_clock(clock_);
    clear_entries_cache_for_testing();
    internal::reset_window_index_for_testing();
    internal::set_watches_enabled_for_testing(true);
    previous_neighbours_ = set_neighbours(default_neighbours());
  }
  void TearDown() override {
    // Undoes SetUp in reverse, with the clock last, and drops what was cached about this test's
    // files before another test runs.
    set_neighbours(previous_neighbours_);
    internal::set_watches_enabled_for_testing(true);
    internal::reset_window_index_for_testing();
    clear_entries_cache_for_testing();
    set_clock(previous_clock_);
  }

  void set_now(std::string_view rfc3339) { clock_->set(at(rfc3339)); }
  fs::path telemetry(std::string_view project) { return root() / project / ".telemetry"; }

  std::shared_ptr<FakeClock> clock_;

 private:
  std::shared_ptr<Clock> previous_clock_;
  Neighbours previous_neighbours_;
};

}  // namespace zorv::usage::test
