// The board claim registry: each operation against a small team (foreign items kept by their
// owner, conflicts listed, release, unknown agents), the largest region as the board's home, and
// ownership under sixteen threads claiming, adding, checking and releasing at once.
#include "subagents/claim_registry.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::subagents {
namespace {

using Ids = std::vector<std::string>;

TEST(ClaimRegistry, OperationsKeepOneOwnerPerItem) {
  auto reg = ClaimRegistry::make();
  reg->add("B", "y");
  reg->add("A", "z");
  struct Step {
    const char* what;
    std::function<Ids()> run;
    Ids expected;
  };
  const std::vector<Step> steps = {
      {"conflict listed, nothing taken", [&] { return reg->try_claim("A", {"x", "y", "y"}); },
       {"y", "y"}},
      {"x stayed unclaimed", [&] { return reg->claimed_by("A"); }, {"z"}},
      {"own and new items claim", [&] { return reg->try_claim("A", {"z", "x"}); }, {}},
      {"foreign item kept by its owner", [&] { reg->add("A", "y"); return reg->check("A", {"y"}); },
       {"y"}},
      {"unclaimed counts as not owned", [&] { return reg->check("A", {"new-1", "x"}); }, {"new-1"}},
      {"after add it is owned", [&] { reg->add("A", "new-1"); return reg->check("A", {"new-1"}); },
       {}},
      {"empty check", [&] { return reg->check("A", {}); }, {}},
      {"byte order", [&] { reg->add("A", "n10"); reg->add("A", "n2"); return reg->claimed_by("A"); },
       {"n10", "n2", "new-1", "x", "z"}},
      {"one pass gives the same lists",
       [&] {
         const auto all = reg->claims_by_agent();
         EXPECT_EQ(all.size(), 2u);
         EXPECT_EQ(all.at("B"), reg->claimed_by("B"));
         return all.at("A");
       },
       {"n10", "n2", "new-1", "x", "z"}},
      {"unknown agent", [&] { return reg->claimed_by("nobody"); }, {}},
      {"release", [&] { reg->release("A"); reg->release("A"); return reg->claimed_by("A"); }, {}},
      {"others untouched", [&] { return reg->claimed_by("B"); }, {"y"}},
      {"released items are free", [&] { return reg->try_claim("B", {"x", "z"}); }, {}},
  };
  for (const Step& s : steps) EXPECT_EQ(s.run(), s.expected) << s.what;
}

TEST(ClaimRegistry, RegionsAndTheLargestHome) {
  ClaimRegistry reg;
  EXPECT_EQ(reg.preferred_board_home(), std::nullopt);
  EXPECT_EQ(reg.region_of("A"), std::nullopt);
  reg.set_region("A", {0, 0, 10, 10});
  reg.set_region("A", {0, 0, 100, 100});
  reg.set_region("B", {200, 0, 50, 300});
  EXPECT_EQ(reg.region_of("A"), (Region{0, 0, 100, 100})) << "the second region replaces";
  const auto home = reg.preferred_board_home();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->first, "B");
  reg.add("B", "frame-b");
  reg.release("B");
  EXPECT_EQ(reg.region_of("B"), std::nullopt);
  EXPECT_EQ(reg.preferred_board_home()->first, "A");
}

TEST(ClaimRegistry, SixteenThreadsNeverShareOrLoseAnItem) {
  auto reg = ClaimRegistry::make();
  constexpr int kThreads = 16;
  constexpr int kIds = 1000;
  auto id = [](int i) { return "item-" + std::to_string(i); };
  std::atomic<bool> partial{false};
  std::vector<std::thread> threads;
  std::vector<Ids> won(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string agent = "agent-" + std::to_string(t);
      const std::string scratch = "scratch-" + std::to_string(t);
      for (int i = t % 5; i < kIds; i += 3) {
        const Ids pair = {id(i), id((i + 7) % kIds)};
        // Only this thread makes items this agent's or lets them go, so what it owns of the pair
        // is known before and after.
        const Ids missing_before = reg->check(agent, pair);
        const Ids conflicts = reg->try_claim(agent, pair);
        const Ids missing_after = reg->check(agent, pair);
        if (conflicts.empty() ? !missing_after.empty() : missing_after != missing_before) {
          partial = true;
        }
        reg->add(agent, id(i));
        reg->add(scratch, scratch);  // an agent of its own
        reg->release(scratch);
      }
      won[t] = reg->claimed_by(agent);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(partial.load());
  std::map<std::string, int> owners;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& item : won[t]) {
      ++owners[item];
      EXPECT_TRUE(reg->check("agent-" + std::to_string(t), {item}).empty()) << item;
    }
  }
  for (const auto& [item, count] : owners) EXPECT_EQ(count, 1) << item;
  // Every id was claimed or added by someone, and nothing was lost on the way.
  EXPECT_EQ(owners.size(), static_cast<std::size_t>(kIds));
}

}  // namespace
}  // namespace zorv::subagents
