// Admission and consumption of local-process calls with a fake clock: the 60-second lifetime,
// the cap of 64 pending grants and their pruning, forged, spent and changed calls, the mode and
// the generation, the size bound, the audit lines of refusals, eight admitting threads; and
// admit_and_prepare's approval checks before the call's own.

#include "local_shell/admission.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/mounts.hpp"
#include "local_shell/audit_log.hpp"
#include "local_shell/consent.hpp"
#include "store/account_boundary.hpp"
#include "support/installed_fake_clock.hpp"

namespace zorv::local_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using first_party_fs::test::client_error;

constexpr std::string_view kAsk = "please run the tests in my terminal";

class AdmissionTest : public first_party_fs::test::FolderTest {
 protected:
  AdmissionTest() : previous_generation_(account_boundary::generation()) {
    clear_grants_for_testing();
    account_boundary::set_generation_for_testing(7);
    project_ = folder(home_ / "proj");
  }
  ~AdmissionTest() override {
    clear_grants_for_testing();
    account_boundary::set_generation_for_testing(previous_generation_);
  }

  Json call(Json extra = Json::object()) const {
    Json j{{"command", "ls"}, {"args", {"-la"}}, {"workdir", project_.string()}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  std::pair<int, std::string> admit(Json& args, std::string_view message = kAsk, std::uint64_t generation = 7,
                                    bool coding_agent = false) {
    auto r = admit_execution_call(args, message, generation, coding_agent);
    if (r) return {0, ""};
    return client_error(r.error());
  }
  std::pair<int, std::string> consume(const Json& args, std::uint64_t generation = 7, bool coding_agent = false) {
    auto r = consume_admission(args, generation, coding_agent);
    if (r) return {0, ""};
    return client_error(r.error());
  }
  std::vector<Json> log() { return read_shell_log(100); }

  std::uint64_t previous_generation_;
  test::InstalledFakeClock clock_;
  fs::path project_;
  const std::pair<int, std::string> refused_{403, std::string(kAdmissionRefusalText)};
};

TEST_F(AdmissionTest, GrantLivesSixtySecondsAndIsUsedOnce) {
  struct Case {
    std::string label;
    std::chrono::milliseconds wait;
    bool runs;
  };
  const Case cases[] = {{"at once", 0ms, true}, {"just before", 59'999ms, true}, {"at 60 s", 60s, false},
                        {"after", 61s, false}};
  for (const auto& c : cases) {
    Json args = call();
    ASSERT_EQ(admit(args), std::make_pair(0, std::string())) << c.label;
    ASSERT_TRUE(args.at("__zorv_shell_admission").is_string());
    clock_.fake->advance(c.wait);
    EXPECT_EQ(consume(args).first, c.runs ? 0 : 403) << c.label;
    // Used up whatever the outcome.
    EXPECT_EQ(consume(args), refused_) << c.label;
  }
  EXPECT_EQ(pending_grants_for_testing(), 0u);
}

TEST_F(AdmissionTest, CallsThatDoNotMatchTheirGrant) {
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
    std::uint64_t generation;
    bool coding_agent;
  };
  const Case cases[] = {
      {"unchanged", [](Json&) {}, 7, false},
      {"changed member", [](Json& a) { a["timeout_secs"] = 5; }, 7, false},
      {"changed argument", [](Json& a) { a["args"][0] = "-l"; }, 7, false},
      {"forged key", [](Json& a) { a["__zorv_shell_admission"] = "8f14e45f-ceea-467f-a9f5-3c4e2d1b0a99"; }, 7, false},
      {"key not text", [](Json& a) { a["__zorv_shell_admission"] = 5; }, 7, false},
      {"key removed", [](Json& a) { a.erase("__zorv_shell_admission"); }, 7, false},
      {"wrong mode", [](Json&) {}, 7, true},
      {"another generation", [](Json&) {}, 8, false},
  };
  for (const auto& c : cases) {
    Json args = call();
    ASSERT_EQ(admit(args).first, 0) << c.label;
    c.change(args);
    const bool matches = c.label == "unchanged";
    EXPECT_EQ(consume(args, c.generation, c.coding_agent), matches ? std::make_pair(0, std::string()) : refused_)
        << c.label;
  }
  EXPECT_EQ(consume(Json::array()), refused_);
  EXPECT_EQ(consume(Json("x")), refused_);
  // Key order does not matter; 1 and 1.0 differ.
  Json args = call({{"timeout_secs", 1}});
  ASSERT_EQ(admit(args).first, 0);
  Json reordered = Json::parse(args.dump());
  EXPECT_EQ(consume(reordered).first, 0);
}

TEST_F(AdmissionTest, TheModelsOwnKeyIsRemovedFirst) {
  Json args = call({{"__zorv_shell_admission", "forged"}});
  ASSERT_EQ(admit(args).first, 0);
  EXPECT_NE(args.at("__zorv_shell_admission"), "forged");
  EXPECT_EQ(consume(args).first, 0);
}

TEST_F(AdmissionTest, RefusalsAndTheirAuditLines) {
  Json not_asked = call();
  EXPECT_EQ(admit(not_asked, "edit the readme"), refused_);
  EXPECT_FALSE(not_asked.contains("__zorv_shell_admission"));
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("outcome"), "no_admission");
  EXPECT_EQ(lines[0].at("detail"), "the human message this turn did not ask for local commands");
  EXPECT_EQ(lines[0].at("command"), "ls");

  Json shell_string = call({{"command", "ls -la"}});
  const auto [status, text] = admit(shell_string);
  EXPECT_EQ(status, 403);
  lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("outcome"), "refused");
  EXPECT_EQ(lines[0].at("detail"), "request rejected (403): " + text);

  // Not an object, or over the size bound: the generic argument error, no line.
  Json array = Json::array();
  EXPECT_EQ(admit(array).first, 400);
  Json big = call({{"args", Json::array()}});
  for (int i = 0; i < 17; ++i) big["args"].push_back(std::string(4000, 'a'));
  ASSERT_EQ(admit(big).first, 400);  // 17 arguments pass the bounds of 64 ... but not 65,536 bytes
  EXPECT_EQ(log().size(), 2u);

  // Coding-agent mode: no argument checks and no audit line.
  Json coding{{"brief", "fix it"}, {"agent", "codex"}};
  EXPECT_EQ(admit(coding, "edit the readme", 7, true), refused_);
  EXPECT_EQ(admit(coding, "fix the repo", 7, true).first, 0);
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(consume(coding, 7, false), refused_);  // the wrong mode uses it up

  // Another account generation: the account boundary's error, no line, no grant.
  Json stale = call();
  auto r = admit_execution_call(stale, kAsk, 6, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("account"), std::string::npos);
  EXPECT_EQ(log().size(), 2u);
  EXPECT_EQ(pending_grants_for_testing(), 0u);
}

TEST_F(AdmissionTest, AtMostSixtyFourPendingPrunedByGenerationAndTime) {
  std::vector<Json> admitted;
  for (int i = 0; i < 64; ++i) {
    Json args = call({{"args", {std::to_string(i)}}});
    ASSERT_EQ(admit(args).first, 0) << i;
    admitted.push_back(args);
  }
  Json one_more = call();
  auto r = admit_execution_call(one_more, kAsk, 7, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().kind(), "config");
  EXPECT_EQ(r.error().message(), "Too many local tasks are waiting. Retry shortly.");
  EXPECT_EQ(pending_grants_for_testing(), 64u);

  // Consuming one frees a place.
  EXPECT_EQ(consume(admitted[0]).first, 0);
  EXPECT_EQ(admit(one_more).first, 0);

  // Expired grants are pruned by the next admission.
  clock_.fake->advance(60s);
  Json later = call();
  EXPECT_EQ(admit(later).first, 0);
  EXPECT_EQ(pending_grants_for_testing(), 1u);

  // So are the grants of another generation.
  account_boundary::set_generation_for_testing(8);
  Json other = call();
  EXPECT_EQ(admit(other, kAsk, 8).first, 0);
  EXPECT_EQ(pending_grants_for_testing(), 1u);
  EXPECT_EQ(consume(later, 8), refused_);
}

TEST_F(AdmissionTest, EightThreadsAdmitAndEachGrantIsConsumedOnce) {
  std::vector<Json> admitted(8 * 8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        Json args = call({{"args", {std::to_string(t), std::to_string(i)}}});
        if (admit_execution_call(args, kAsk, 7, false)) admitted[t * 8 + i] = std::move(args);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pending_grants_for_testing(), 64u);
  std::atomic<int> consumed{0};
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (const auto& args : admitted)
        if (consume_admission(args, 7, false)) ++consumed;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(consumed, 64);
  EXPECT_EQ(pending_grants_for_testing(), 0u);
}

TEST_F(AdmissionTest, PrepareNeedsTheAdmissionThenACoveringApproval) {
  const auto first = first_party_fs::add_mount(project_.string());
  ASSERT_TRUE(first.has_value());
  auto prepare = [&](Json args) -> std::pair<int, std::string> {
    auto r = admit_and_prepare(args, 7);
    if (r) return {0, r->child.program.string()};
    return client_error(r.error());
  };
  auto admitted = [&] {
    Json args = call();
    EXPECT_EQ(admit(args).first, 0);
    return args;
  };

  EXPECT_EQ(prepare(call()), refused_);  // no admission
  EXPECT_EQ(prepare(admitted()),
            std::make_pair(403, "Running local commands has not been approved for this workspace. It is approved "
                                "once, in Settings \u2192 Local files. This is what you are asked:\n\n" +
                                    shell_consent_prompt()));
  ASSERT_TRUE(grant_shell_consent().has_value());
  const Json ok = admitted();
  EXPECT_EQ(prepare(ok), std::make_pair(0, std::string("ls")));
  EXPECT_EQ(prepare(ok), refused_);  // spent

  const fs::path later = folder(home_ / "later");
  ASSERT_TRUE(first_party_fs::add_mount(later.string()).has_value());
  EXPECT_EQ(prepare(admitted()),
            std::make_pair(403, "A folder was granted AFTER local commands were approved for this workspace, so the "
                                "approval no longer covers everywhere a command could run (" +
                                    later.string() +
                                    "). Approval is not widened silently: re-approve in Settings \u2192 Local files. "
                                    "Nothing ran."));
  ASSERT_TRUE(grant_shell_consent().has_value());

  // Then the call's own checks, in order.
  Json outside = call({{"workdir", base_.string()}});
  ASSERT_EQ(admit(outside).first, 0);
  EXPECT_EQ(prepare(outside).first, 403);

  Json with_run_id = call({{"__zorv_prepared_run_id", "8F14E45F-CEEA-467F-A9F5-3C4E2D1B0A99"}});
  ASSERT_EQ(admit(with_run_id).first, 0);
  auto prepared = admit_and_prepare(with_run_id, 7);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(prepared->run_id, "8F14E45F-CEEA-467F-A9F5-3C4E2D1B0A99");
  EXPECT_EQ(prepared->workdir, project_);
  EXPECT_EQ(prepared->arguments.args, std::vector<std::string>{"-la"});
}

}  // namespace
}  // namespace zorv::local_shell
