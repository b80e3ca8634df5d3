// The tool ledger: hash_args and its canonical text, replay from a file written by earlier
// attempts, the read-only pairs, the fallbacks, the line format, redaction, damaged lines and a
// crash sweep of a recording that rotates the 4 MiB file.
#include "agent/tool_ledger.hpp"

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::agent::tool_ledger {
namespace {

using Json = nlohmann::json;
using test::slurp;
using test::spit;

std::string hash_of_text(std::string_view canonical) {
  return hash::sha256_hex(canonical).substr(0, 32);
}

std::vector<std::string> ledger_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One ledger line in the writer's own form.
std::string ledger_line(std::string_view turn, std::uint32_t attempt, std::uint32_t index,
                        std::string_view tool, std::string_view hash, std::string_view content) {
  return json::to_compact(LedgerEntry{.turn_id = std::string(turn),
                                      .attempt = attempt,
                                      .call_index = index,
                                      .tool = std::string(tool),
                                      .args_hash = std::string(hash),
                                      .is_error = false,
                                      .content = std::string(content),
                                      .ts = "2026-01-01T00:00:00+00:00"});
}

// ---------------------------------------------------------------------------------------------
// hash_args

TEST(HashArgs, KnownValuesAndKeyOrder) {
  EXPECT_EQ(hash_args(Json::object()), "44136fa355b3678a1146ad16f7e8649e");
  EXPECT_EQ(hash_args(Json::array()), "4f53cda18c2baa0c0354bb5f9a3ecbe5");
  const Json ba = Json::parse(R"({"b":1,"a":[true,null,"x"]})");
  const Json ab = Json::parse(R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(hash_args(ba), "54a65415ad370228851a1da4b31b6fd4");
  EXPECT_EQ(hash_args(ab), "54a65415ad370228851a1da4b31b6fd4");
  // Nested objects are sorted too.
  EXPECT_EQ(hash_args(Json::parse(R"({"z":{"b":2,"a":1}})")),
            hash_of_text(R"({"z":{"a":1,"b":2}})"));
}

struct CanonicalCase {
  const char* name;
  Json value;
  std::string canonical;
};

TEST(HashArgs, NumberAndStringForms) {
  const std::vector<CanonicalCase> cases = {
      {"one_point_zero", Json(1.0), "1.0"},
      {"integer_one", Json(1), "1"},
      {"negative_integer", Json(-42), "-42"},
      {"u64_max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"big_exponent", Json(1e100), "1e100"},
      {"small_exponent", Json(1e-7), "1e-7"},
      {"small_with_digits", Json(1.5e-7), "1.5e-7"},
      {"lowest_plain", Json(0.00001), "0.00001"},
      {"first_exponent_above", Json(1e16), "1e16"},
      {"largest_plain", Json(9999999999999998.0), "9999999999999998.0"},
      {"fraction", Json(0.1), "0.1"},
      {"negative_zero", Json(-0.0), "-0.0"},
      {"zero", Json(0.0), "0.0"},
      {"controls_and_escapes", Json(std::string("a\x01" "b\"\\\n\t\b\f\r\x1f")),
       R"("a\u0001b\"\\\n\t\b\f\r\u001f")"},
      {"slash_del_and_non_ascii", Json("a/b\x7f é 猫 😀"), "\"a/b\x7f é 猫 😀\""},
      {"literals", Json::parse(R"([null,true,false])"), "[null,true,false]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hash_args(c.value), hash_of_text(c.canonical)) << c.name;
  EXPECT_NE(hash_args(Json(1)), hash_args(Json(1.0)));
  EXPECT_NE(hash_args(Json(1e16)), hash_args(Json(9999999999999998.0)));
  EXPECT_EQ(hash_args(Json::object()).size(), 32u);
}

// ---------------------------------------------------------------------------------------------
// Replay

struct ReplayCase {
  const char* name;
  std::vector<std::string> file;  // lines of ledger.jsonl
  std::uint32_t attempt;
  std::uint32_t index;
  const char* tool;
  const char* hash;
  std::optional<std::string> want;  // the replayed content
};

class LedgerTest : public test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "ledger-dir"; }
  fs::path file() const { return dir() / "ledger.jsonl"; }
  void write_file(const std::vector<std::string>& lines, bool final_newline = true) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += lines[i];
      if (final_newline || i + 1 < lines.size()) text += '\n';
    }
    spit(file(), text);
  }
  test::FakeClockScope clock_{test::utc("2026-01-15T10:30:45Z")};
};

TEST_F(LedgerTest, ReplayFromTheFile) {
  const std::string hit = ledger_line("t1", 1, 4, "mcp__zorv-canvas__add_note", "h1", "done");
  std::vector<std::string> five_hundred_one;
  for (std::uint32_t i = 0; i <= 500; ++i)
    five_hundred_one.push_back(ledger_line("t1", 0, i, "tool", "h", "r" + std::to_string(i)));
  const std::vector<ReplayCase> cases = {
      {"attempt_zero_never_replays", {hit}, 0, 4, "mcp__zorv-canvas__add_note", "h1", {}},
      {"earlier_attempt_replays", {hit}, 2, 4, "mcp__zorv-canvas__add_note", "h1", "done"},
      {"same_attempt_does_not", {ledger_line("t1", 2, 4, "mcp__zorv-canvas__add_note", "h1", "x")},
       2, 4, "mcp__zorv-canvas__add_note", "h1", {}},
      {"later_attempt_does_not", {ledger_line("t1", 3, 4, "mcp__zorv-canvas__add_note", "h1", "x")},
       2, 4, "mcp__zorv-canvas__add_note", "h1", {}},
      {"other_tool_runs_again", {hit}, 2, 4, "mcp__zorv-canvas__add_edge", "h1", {}},
      {"other_hash_runs_again", {hit}, 2, 4, "mcp__zorv-canvas__add_note", "h2", {}},
      {"other_index", {hit}, 2, 5, "mcp__zorv-canvas__add_note", "h1", {}},
      {"last_line_wins",
       {ledger_line("t1", 0, 4, "tool", "h", "old"), ledger_line("t1", 1, 4, "tool", "h", "new")},
       2, 4, "tool", "h", "new"},
      {"damaged_lines_skip_only_themselves",
       {R"({"turn_id":"t1","attempt":0,"call_index":4,"tool":"tool","args_hash":"h"})",
        ledger_line("t1", 0, 4, "tool", "h", "kept") + " trailing",
        ledger_line("t1", 0, 4, "tool", "h", "kept"), "", "{not json",
        R"({"turn_id":"t1","turn_id":"t1","attempt":0,"call_index":4,"tool":"tool","args_hash":"h","is_error":false,"content":"dup","ts":""})"},
       1, 4, "tool", "h", "kept"},
      {"array_form", {R"(["t1",0,4,"tool","h",true,"from array","ts"])"}, 1, 4, "tool", "h",
       "from array"},
      {"other_turns_ignored",
       {ledger_line("t2", 0, 4, "tool", "h", "other turn"),
        ledger_line("t10", 0, 4, "tool", "h", "prefix turn")},
       1, 4, "tool", "h", {}},
      {"escaped_turn_id_is_read", {R"(["\u0074\u0031",0,4,"tool","h",false,"escaped","ts"])"}, 1, 4,
       "tool", "h", "escaped"},
      {"cap_keeps_the_first_500", five_hundred_one, 1, 499, "tool", "h", "r499"},
      {"cap_ignores_the_501st", five_hundred_one, 1, 500, "tool", "h", {}},
  };
  for (const auto& c : cases) {
    write_file(c.file);
    const auto ledger = ToolLedger::open(dir(), "t1");
    const auto got = ledger.replay(c.attempt, c.index, c.tool, c.hash);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->content, *c.want) << c.name;
    }
  }
}

TEST_F(LedgerTest, RecordingReplacesAndEvictsTheOldestKey) {
  fs::create_directories(dir());
  auto ledger = ToolLedger::open(dir(), "t1");
  ledger.record(0, 4, "add_note", "h1", "first", false);
  // A different tool at the same index runs again on attempt 1 and its result replaces the old.
  EXPECT_FALSE(ledger.replay(1, 4, "add_edge", "h1"));
  ledger.record(1, 4, "add_edge", "h1", "second", true);
  auto replayed = ToolLedger::open(dir(), "t1").replay(2, 4, "add_edge", "h1");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->content, "second");
  EXPECT_TRUE(replayed->is_error);
  EXPECT_FALSE(ledger.replay(2, 4, "add_note", "h1"));

  for (std::uint32_t i = 100; i < 600; ++i) ledger.record(0, i, "t", "h", "r", false);
  EXPECT_EQ(ledger.size(), 500u);
  EXPECT_FALSE(ledger.entry(4));  // the first-recorded key went
  EXPECT_TRUE(ledger.entry(100));
  EXPECT_EQ(ledger_lines_of(slurp(file())).size(), 502u);  // the file keeps every line
}

TEST(ToolLedgerReadOnly, TheSixPairsAndNothingElse) {
  for (auto [server, tool] : {std::pair{"zorv-web", "read_page"}, {"zorv-web", "web_search"},
                              {"zorv-design", "get_children"}, {"zorv-design", "get_node_info"},
                              {"zorv-canvas", "batch_get"}, {"zorv-canvas", "export_nodes"}})
    EXPECT_TRUE(is_read_only(server, tool)) << server << " " << tool;
  for (auto [server, tool] : {std::pair{"zorv-canvas", "add_note"}, {"zorv-design", "read_page"},
                              {"zorv-web", "fetch"}, {"my-server", "web_search"}, {"", ""}})
    EXPECT_FALSE(is_read_only(server, tool)) << server << " " << tool;
}

// ---------------------------------------------------------------------------------------------
// Folders and fallbacks

TEST_F(LedgerTest, ScopeFolderThenRootThenMemory) {
  {
    auto ledger = ToolLedger::for_turn(std::string("p1"), "t1");
    ASSERT_TRUE(ledger.path());
    EXPECT_EQ(*ledger.path(), root() / "p1" / ".tool-ledger" / "ledger.jsonl");
  }
  {
    test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
    auto ledger = ToolLedger::for_turn(std::nullopt, "t1");
    ASSERT_TRUE(ledger.path());
    EXPECT_EQ(*ledger.path(), root() / ".tool-ledger" / "ledger.jsonl");
    EXPECT_EQ(log.text(), "");
  }
  // Neither folder can be made: a file stands where each would go.
  fs::remove_all(root() / ".tool-ledger");
  spit(root() / ".tool-ledger", "a file");
  spit(root() / "p2", "a file");
  {
    test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
    auto ledger = ToolLedger::for_turn(std::string("p2"), "t1");
    const std::string text = log.text();
    EXPECT_NE(text.find("tool ledger: scope dir unavailable, using the root fallback"),
              std::string::npos);
    EXPECT_NE(text.find("tool ledger: no store dir, running memory-only"), std::string::npos);
    EXPECT_FALSE(ledger.path());
    ledger.record(0, 1, "tool", "h", "kept in memory", false);
    auto hit = ledger.replay(1, 1, "tool", "h");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->content, "kept in memory");
  }
  {
    test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
    auto ledger = ToolLedger::for_turn(std::nullopt, "t1");
    const std::string text = log.text();
    EXPECT_EQ(text.find("scope dir unavailable"), std::string::npos);
    EXPECT_NE(text.find("tool ledger: no store dir, running memory-only"), std::string::npos);
    EXPECT_FALSE(ledger.path());
  }
}

TEST_F(LedgerTest, AFailedAppendKeepsTheResultInMemory) {
  fs::create_directories(dir());
  auto ledger = ToolLedger::open(dir(), "t1");
  fs::remove_all(dir());  // the folder went after opening
  test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
  ledger.record(0, 2, "tool", "h", "result", false);
  EXPECT_NE(log.text().find("tool ledger: append failed, keeping result in memory"),
            std::string::npos);
  EXPECT_TRUE(ledger.replay(1, 2, "tool", "h"));
}

// ---------------------------------------------------------------------------------------------
// The line as written

TEST_F(LedgerTest, LineFormatKeyOrderCompactAndOffset) {
  fs::create_directories(dir());
  auto ledger = ToolLedger::open(dir(), "t1");
  ledger.record(3, 7, "mcp__zorv-canvas__add_note", "0123456789abcdef0123456789abcdef",
                "line\none \"quoted\"", true);
  EXPECT_EQ(slurp(file()),
            R"({"turn_id":"t1","attempt":3,"call_index":7,"tool":"mcp__zorv-canvas__add_note",)"
            R"("args_hash":"0123456789abcdef0123456789abcdef","is_error":true,)"
            R"("content":"line\none \"quoted\"","ts":"2026-01-15T10:30:45+00:00"})"
            "\n");
}

TEST_F(LedgerTest, ResultsAreStoredRedactedInFileAndMemory) {
  fs::create_directories(dir());
  auto ledger = ToolLedger::open(dir(), "t1");
  ledger.record(0, 0, "read_file", "h",
                "config:\nAuthorization: Bearer abcdefghijklmnop\n{\"api_key\": \"k-123\"}", false);
  const std::string stored =
      "config:\nAuthorization: Bearer [REDACTED]\n{\"api_key\": \"[REDACTED]\"}";
  EXPECT_EQ(ledger.entry(0)->content, stored);
  EXPECT_EQ(slurp(file()).find("abcdefghijklmnop"), std::string::npos);
  auto replayed = ToolLedger::open(dir(), "t1").replay(1, 0, "read_file", "h");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->content, stored);
}

TEST_F(LedgerTest, ATornOrNonUtf8LineLosesOnlyItself) {
  const std::string before = ledger_line("t1", 0, 1, "render", "h", "paid render one");
  const std::string torn_full = ledger_line("t1", 0, 2, "render", "h", "caf\xC3\xA9 lost");
  const std::string torn = torn_full.substr(0, torn_full.find("\xC3") + 1);  // cut inside é
  const std::string bad_byte = ledger_line("t1", 0, 3, "render", "h", "x");
  std::string invalid = bad_byte;
  invalid.replace(invalid.find("\"x\""), 3, "\"\xFF\"");
  const std::string after = ledger_line("t1", 0, 4, "render", "h", "paid render four");
  write_file({before, torn, invalid, after});
  const auto ledger = ToolLedger::open(dir(), "t1");
  EXPECT_EQ(ledger.size(), 2u);
  EXPECT_TRUE(ledger.replay(1, 1, "render", "h"));
  EXPECT_FALSE(ledger.replay(1, 2, "render", "h"));
  EXPECT_FALSE(ledger.replay(1, 3, "render", "h"));
  auto last = ledger.replay(1, 4, "render", "h");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->content, "paid render four");
}

// ---------------------------------------------------------------------------------------------
// Crash sweep over a recording that rotates the full file

TEST_F(LedgerTest, ACrashWhileRecordingAcrossTheRotationLosesNoEarlierLine) {
  std::vector<std::string> earlier;
  for (std::uint32_t i = 0; i < 3; ++i)
    earlier.push_back(ledger_line("t1", 0, i, "render", "h", "earlier " + std::to_string(i)));
  std::string base;
  for (const auto& l : earlier) base += l + "\n";
  // Other turns' lines up to 50 bytes below the cap: the next line does not fit.
  const std::string filler_head = ledger_line("other", 0, 0, "t", "h", "");
  while (base.size() + filler_head.size() + 200 < kLedgerCapBytes) {
    std::string line = ledger_line("other", 0, 0, "t", "h", std::string(120, 'f'));
    base += line + "\n";
  }
  base += std::string(kLedgerCapBytes - 50 - base.size() - 1, 'g') + "\n";
  ASSERT_EQ(base.size(), kLedgerCapBytes - 50);

  auto all_lines = [&] {
    std::vector<std::string> out;
    for (const auto& b : fsutil::newest_backups(file()))
      for (auto& l : ledger_lines_of(slurp(b))) out.push_back(std::move(l));
    if (fs::exists(file()))
      for (auto& l : ledger_lines_of(slurp(file()))) out.push_back(std::move(l));
    return out;
  };

  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dir());
    spit(file(), base);
  };
  sweep.operation = [&] {
    auto ledger = ToolLedger::open(dir(), "t1");
    ledger.record(1, 3, "render", "h", "new result", false);
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto lines = all_lines();
    for (const auto& l : earlier)
      EXPECT_EQ(std::count(lines.begin(), lines.end(), l), 1) << "step " << at.step;
    std::size_t fresh = 0;
    for (const auto& l : lines) {
      if (l.find("new result") == std::string::npos) continue;
      ++fresh;
      auto entry = json::from_text<LedgerEntry>(l);
      ASSERT_TRUE(entry) << "step " << at.step << ": " << l;
      EXPECT_EQ(entry->call_index, 3u);
    }
    EXPECT_LE(fresh, 1u) << "step " << at.step;
    if (at.completed) {
      EXPECT_EQ(fresh, 1u);
      EXPECT_TRUE(ToolLedger::open(dir(), "t1").replay(2, 3, "render", "h"));
    }
    // The ledger opens whatever the crash left.
    EXPECT_LE(ToolLedger::open(dir(), "t1").size(), 4u);
  };
  EXPECT_GE(test::run_crash_sweep(sweep), 4u);
}

}  // namespace
}  // namespace zorv::agent::tool_ledger
