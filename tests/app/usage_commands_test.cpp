// The usage, activity and cache commands through the dispatcher.
#include "app/usage_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "store/fsutil.hpp"
#include "support/command_harness.hpp"
#include "support/temp_root.hpp"
#include "usage/activity_log.hpp"
#include "usage/neighbours.hpp"
#include "usage/tool_counters.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Answer = test::CommandAnswer;

// Runs the commands through a real dispatcher with settings, key, price list and save dialog
// replaced by fakes. The fakes read the members below at call time, so a test can change an answer
// between two calls.
class UsageCommandsTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    register_usage_commands(harness_.dispatcher());
    // Every hook captures this fixture, so the hooks must not stay installed after it is gone. The
    // previous set is kept for TearDown.
    previous_ = set_usage_command_hooks(
        {.get_settings = [this]() -> std::expected<types::Settings, AppError> {
           if (settings_error_) return std::unexpected(AppError::config("unreadable"));
           return settings_;
         },
         .get_api_key = [this]() -> std::expected<std::optional<std::string>, AppError> {
           if (key_error_) return std::unexpected(AppError::config("keychain locked"));
           return key_;
         },
         .fetch_pricing = [this](const Args&, const std::string& key)
             -> std::expected<std::vector<chat::EnginePricing>, AppError> {
           // Recorded before the failure is decided, so a failed fetch also shows which key it was
           // given.
           keys_seen_.push_back(key);
           if (fetch_fails_) return std::unexpected(AppError::network("offline"));
           return prices_;
         },
         .save_dialog = [this](const Args&, const shell::DialogRequest& r)
             -> std::optional<shell::DialogAnswer> {
           // The request is kept even when no answer follows, so the tests can inspect what the
           // user would have been shown.
           dialogs_.push_back(r);
           return dialog_answer_;
         }});
    usage::Neighbours neighbours;
    // A fixed user, so activity entries do not depend on who is signed in.
    neighbours.current_user = [] { return usage::Actor{"u1", "Ada"}; };
    previous_neighbours_ = usage::set_neighbours(std::move(neighbours));
  }
  void TearDown() override {
    set_usage_command_hooks(previous_);
    usage::set_neighbours(previous_neighbours_);
  }

  Answer call(std::string name, Json args = Json::object()) {
    return harness_.call(name, std::move(args));
  }

  test::CommandHarness harness_;
  UsageCommandHooks previous_;
  usage::Neighbours previous_neighbours_;
  types::Settings settings_;
  bool settings_error_ = false;
  std::optional<std::string> key_;
  bool key_error_ = false;
  bool fetch_fails_ = false;
  std::vector<chat::EnginePricing> prices_;
  std::vector<std::string> keys_seen_;
  std::vector<shell::DialogRequest> dialogs_;
  // Has three states: no value at all means the dialog vanished without answering, an empty answer
  // means it was cancelled, and a list holds the chosen path.
  std::optional<shell::DialogAnswer> dialog_answer_;
};

// Writes 205 entries, five more than the default limit of 200, so a default that was not applied
// would show in the count.
TEST_F(UsageCommandsTest, ListActivityLimits) {
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(
        usage::events::append_inner("o", "k", "t", "i", "s" + std::to_string(i), std::nullopt));
  }
  // A missing limit and a null one both mean 200, while 0 really means none. The largest 64-bit
  // value must return all 205 and not wrap to a small or negative number.
  struct Case {
    Json args;
    std::size_t count;
  } cases[] = {
      {{{"orgId", "o"}}, 200},
      {{{"orgId", "o"}, {"limit", 5}}, 5},
      {{{"orgId", "o"}, {"limit", 0}}, 0},
      {{{"orgId", "o"}, {"limit", nullptr}}, 200},
      {{{"orgId", "o"}, {"limit", 18446744073709551615ull}}, 205},
  };
  for (const auto& c : cases) {
    Answer a = call("list_activity_cmd", c.args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value.size(), c.count) << c.args;
  }
  // Entries s0 to s204 were appended in order, so a limit of 1 giving s204 shows that the newest
  // comes first.
  EXPECT_EQ(call("list_activity_cmd", {{"orgId", "o"}, {"limit", 1}}).value[0]["summary"], "s204");
  // The organisation id is checked as a name, so one that would climb out of its folder is refused
  // with an error and not answered with an empty list.
  Answer bad = call("list_activity_cmd", {{"orgId", "../x"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value["message"], "io: Invalid name: \"../x\"");
}

TEST_F(UsageCommandsTest, ExportActivity) {
  // The summary begins with an equals sign, which a spreadsheet would run as a formula if the cell
  // were exported unchanged.
  ASSERT_TRUE(usage::events::append_inner("o", "k", "t", "i", "=1+1", std::nullopt));
  // The test does not create the exports folder itself. The odd extension shows that the chosen
  // path is used as it is, with no html or csv added.
  const fs::path out = root() / "exports" / "activity.out";
  // Only the exact lower-case html selects the page. HTML and pdf both fall back to csv without an
  // error.
  struct Case {
    std::string format;
    std::string ext;
  } cases[] = {{"html", "html"}, {"HTML", "csv"}, {"pdf", "csv"}, {"csv", "csv"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Emptied each round, so the size check below proves one dialog per export.
    dialogs_.clear();
    dialog_answer_ = shell::DialogAnswer(std::vector<std::string>{out.string()});
    Answer a =
        call("export_activity_cmd", {{"orgId", "o"}, {"format", c.format}, {"workspaceName", "W"}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, out.string());
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_EQ(dialogs_[0].kind, shell::DialogKind::SaveFile);
    EXPECT_EQ(dialogs_[0].title, "Export activity");
    ASSERT_EQ(dialogs_[0].filters.size(), 1u);
    EXPECT_EQ(dialogs_[0].filters[0].name, c.ext);
    EXPECT_EQ(dialogs_[0].filters[0].extensions, std::vector<std::string>{c.ext});
    EXPECT_TRUE(dialogs_[0].file_name.empty());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (c.ext == "html") {
      EXPECT_TRUE(text.starts_with("<!doctype html>"));
    } else {
      // The leading apostrophe makes a spreadsheet treat the cell as text. The newline in the
      // pattern shows that the summary is the last column.
      EXPECT_NE(text.find(",'=1+1\n"), std::string::npos) << text;
    }
  }

  // Removed so that the existence check after the cancelled export cannot be met by a file from
  // the loop above.
  fs::remove(out);
  dialog_answer_ = shell::DialogAnswer();  // cancelled
  Answer cancelled =
      call("export_activity_cmd", {{"orgId", "o"}, {"format", "csv"}, {"workspaceName", "W"}});
  ASSERT_TRUE(cancelled.ok);
  // Cancelling is a success with an empty path, which callers must tell apart from the error for a
  // lost dialog below.
  EXPECT_EQ(cancelled.value, "");
  EXPECT_FALSE(fs::exists(out));

  dialog_answer_.reset();  // the dialog went away without answering
  Answer closed =
      call("export_activity_cmd", {{"orgId", "o"}, {"format", "csv"}, {"workspaceName", "W"}});
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.value["message"], "io: receiving on a closed channel");

  // A folder that is not empty cannot be replaced by the export.
  fs::create_directories(root() / "taken" / "inside");
  // Picks a directory that holds another one as the target, so putting the finished file in its
  // place has to fail. Only the failure is checked, as the message may depend on the platform.
  dialog_answer_ = shell::DialogAnswer(std::vector<std::string>{(root() / "taken").string()});
  Answer unwritable =
      call("export_activity_cmd", {{"orgId", "o"}, {"format", "csv"}, {"workspaceName", "W"}});
  EXPECT_FALSE(unwritable.ok);
}

// Covers both ends of ask_dialog: a dialog that never answers and one that answers from a script.
TEST_F(UsageCommandsTest, AskDialogReportsADroppedAnswer) {
  class Dropping : public shell::Dialogs {
   public:
    // The callback is taken by value and destroyed uncalled when this returns. ask_dialog must
    // notice that and return no value instead of waiting for an answer that cannot come.
    void show(const shell::DialogRequest&, shell::DialogScript&,
              std::move_only_function<void(shell::DialogAnswer)>) override {}
  };
  Dropping dropping;
  shell::DialogScript script;
  EXPECT_FALSE(ask_dialog(dropping, {}, script));
  shell::HeadlessDialogs headless;
  shell::DialogScript answers({shell::DialogAnswer(std::vector<std::string>{"/tmp/x.csv"})});
  shell::DialogRequest save;
  save.kind = shell::DialogKind::SaveFile;
  auto a = ask_dialog(headless, save, answers);
  // Two levels are tested: the outer value says that an answer arrived, the inner one that it was
  // not a cancellation.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((**a)[0], "/tmp/x.csv");
}

// The usage commands treat the two failures differently: a price list that cannot be fetched is
// tolerated, a key that cannot be read is not.
TEST_F(UsageCommandsTest, PriceListStep) {
  prices_ = {chat::make_engine_pricing("m", "M", "p", 1e-6, 2e-6)};
  Answer stats = call("get_usage_stats_cmd", {{"days", 7}});
  ASSERT_TRUE(stats.ok) << stats.value;
  EXPECT_EQ(stats.value["days"], 7);
  // One row for each requested day, although no usage has been recorded.
  EXPECT_EQ(stats.value["per_day"].size(), 7u);
  EXPECT_EQ(keys_seen_, std::vector<std::string>{""});  // no stored key: still asked

  key_ = "sk-1";
  fetch_fails_ = true;
  Answer totals = call("turn_usage_totals_cmd");
  ASSERT_TRUE(totals.ok) << totals.value;
  // The totals still come back, with zero turns, while the price fetch is failing.
  EXPECT_EQ(totals.value["turns"], 0);
  EXPECT_EQ(keys_seen_.back(), "sk-1");
  // Checked after one fetch that worked and one that failed, so neither of them left a cache file
  // in the root.
  EXPECT_FALSE(fs::exists(root() / "pricing-cache.json"));

  // Here the price list is the answer itself, so the same failure is reported to the caller.
  Answer fetch = call("fetch_pricing_cmd");
  EXPECT_FALSE(fetch.ok);
  EXPECT_EQ(fetch.value["message"], "network: offline");
  fetch_fails_ = false;
  fetch = call("fetch_pricing_cmd");
  ASSERT_TRUE(fetch.ok);
  EXPECT_EQ(fetch.value[0]["id"], "m");

  // From here the key cannot be read at all, which differs from the missing key at the start: that
  // one was passed on as an empty string.
  key_error_ = true;
  for (const char* cmd : {"get_usage_stats_cmd", "turn_usage_totals_cmd", "fetch_pricing_cmd",
                          "get_session_cost_cmd"}) {
    Answer a = call(cmd, {{"days", 1}});
    EXPECT_FALSE(a.ok) << cmd;
    // The configuration error appears without a prefix, while the network error above begins with
    // its kind.
    EXPECT_EQ(a.value["message"], "keychain locked") << cmd;
  }
  Answer org = call("get_org_usage_cmd", {{"orgId", "o"}});
  EXPECT_FALSE(org.ok);
}

TEST_F(UsageCommandsTest, SessionCostProjectFilter) {
  fs::create_directories(root() / "p1/.telemetry");
  // A single call costing 2.5 in p1 is the only telemetry, so the total over everything and the
  // total for p1 agree.
  std::ofstream(root() / "p1/.telemetry/d.jsonl")
      << R"({"timestamp":"2026-01-01T00:00:00+00:00","model":"m","tokens_in":1,"tokens_out":1,)"
      << R"("latency_ms":1,"success":true,"error":null,"step":null,"cost":2.5})"
      << "\n";
  // Leaving the project out and passing null must both mean no filter.
  for (Json args : {Json::object(), Json{{"projectId", nullptr}}, Json{{"projectId", "p1"}}}) {
    Answer a = call("get_session_cost_cmd", args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["session"], 2.5) << args;
    EXPECT_TRUE(a.text.starts_with(R"({"session":)")) << a.text;
  }
  // A project without telemetry costs 0.0 and is not an error, which also proves that the filter
  // is applied.
  EXPECT_EQ(call("get_session_cost_cmd", {{"projectId", "p2"}}).value["session"], 0.0);
}

// The estimate is the number of images times the configured price: 2 images at 0.04 give 0.08. A
// zero, negative or missing price gives null, so an unknown cost is not shown as free.
TEST_F(UsageCommandsTest, RenderSpendUsesTheSettings) {
  fs::create_directories(root() / "p1/.telemetry/renders");
  std::ofstream(root() / "p1/.telemetry/renders/2026-01.jsonl")
      << R"({"timestamp":"t","engine":"e","direction_id":"d","images":2})"
      << "\n";
  struct Case {
    // The last case repeats the price of 0.04 but makes the settings unreadable. The command still
    // succeeds and only the estimate is lost.
    std::optional<double> per_image;
    bool settings_error;
    Json estimated;
  } cases[] = {{0.04, false, 0.08},
               {0.0, false, nullptr},
               {-1.0, false, nullptr},
               {std::nullopt, false, nullptr},
               {0.04, true, nullptr}};
  for (const auto& c : cases) {
    settings_.render_cost_per_image = c.per_image;
    settings_error_ = c.settings_error;
    Answer a = call("project_render_spend_cmd", {{"projectId", "p1"}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["estimated_cost"], c.estimated);
    // Counts the logged render, not its two images.
    EXPECT_EQ(a.value["renders"], 1);
  }
}

TEST_F(UsageCommandsTest, CacheCountsAndTelemetry) {
  Answer cleared = call("clear_cache");
  ASSERT_TRUE(cleared.ok);
  EXPECT_TRUE(cleared.value.is_null());
  Answer info = call("get_cache_info");
  ASSERT_TRUE(info.ok);
  // Compared as text because 0.0 and 0 are equal as JSON numbers, and the size must be written as
  // a fraction.
  EXPECT_EQ(info.value.dump(), R"({"file_count":0,"size_mb":0.0})");

  ASSERT_TRUE(usage::record_mcp_call("srv", "tool"));
  Answer counts = call("builtin_mcp_call_counts_cmd");
  ASSERT_TRUE(counts.ok);
  // Server and tool are joined with a dot to form the key.
  EXPECT_EQ(counts.value, (Json{{"srv.tool", 1}}));

  // A client scope must name an existing client, whereas the plain scope p1 below is answered
  // although nothing was logged for it.
  Answer missing = call("get_telemetry", {{"workspaceId", "client:nobody"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["message"], "request rejected (404): Client nobody not found");
  Answer summary = call("get_telemetry", {{"workspaceId", "p1"}});
  ASSERT_TRUE(summary.ok);
  // With no calls the rate is 1.0, so an idle workspace does not look like a failing one and
  // nothing is divided by zero.
  EXPECT_EQ(summary.value["success_rate"], 1.0);
}

// Asking for telemetry of an unknown scope must not create its folder. The tree is listed before
// and after the reads and has to match.
TEST_F(UsageCommandsTest, TelemetryReadsCreateNothing) {
  const auto tree = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root()))
      out.push_back(e.path().lexically_relative(root()).string());
    // Directory iteration has no guaranteed order, so the lists are sorted before they are
    // compared. They hold paths only, so a change inside a file would not show.
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = tree();
  // Each name is answered as a workspace with no calls, including the dotted one and those that
  // read like ordinary folder names.
  for (const char* scope : {"ghost", ".secrets", "trash", "projects", "home"}) {
    const Answer a = call("get_telemetry", {{"workspaceId", scope}});
    ASSERT_TRUE(a.ok) << scope << ": " << a.text;
    EXPECT_EQ(a.value["total_calls"], 0) << scope;
  }
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace zorv::app
