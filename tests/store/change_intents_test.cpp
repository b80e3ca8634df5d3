// The change-intent journal on its own, with a scripted publisher: what a handle leaves behind
// after each ending, what a pass hands over and removes, that a pass leaves intents in flight
// alone, and that an unreadable intent stops the pass instead of being skipped.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/change_intents.hpp"
#include "support/temp_root.hpp"

namespace zorv::change_intents {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Answers from its public fields, which a test may change between calls, and records what it was
// asked. Intents are told apart by the number "n" in their body; one without it shows up as -1.
class ScriptedPublisher final : public Publisher {
 public:
  std::expected<bool, AppError> publish(const ChangeIntent& intent) override {
    published.push_back(intent.body.value("n", -1));
    if (fail_publish) return std::unexpected(AppError::config("outbox unavailable"));
    return queue_now;
  }
  // The batch is recorded before the failure check, so a refused pass still shows in `recovered`.
  // On success there is one outcome per intent, in the order given.
  std::expected<std::vector<Outcome>, AppError> recover(
      std::span<const ChangeIntent> intents) override {
    std::vector<int> seen;
    for (const ChangeIntent& i : intents) seen.push_back(i.body.value("n", -1));
    recovered.push_back(seen);
    if (fail_recover) return std::unexpected(AppError::config("disk unreadable"));
    std::vector<Outcome> out;
    for (const ChangeIntent& i : intents) out.push_back(outcome_of(i.body.value("n", -1)));
    return out;
  }
  std::function<Outcome(int)> outcome_of = [](int) { return Outcome::Published; };
  // The answer of publish(): false stands for a change that could not be queued yet, which leaves
  // its intent in the journal.
  bool queue_now = true;
  bool fail_publish = false;
  bool fail_recover = false;
  std::vector<int> published;
  // One inner list per recover() call, so the outer size counts calls and back() is the latest
  // batch.
  std::vector<std::vector<int>> recovered;
};

class ChangeIntentsTest : public test::TempRootTest {
 protected:
  // The name must equal the `kind` that intent() sets, since that is how an intent finds its
  // publisher.
  void SetUp() override { install_publisher("test", publisher); }
  void TearDown() override { install_publisher("test", nullptr); }

  static ChangeIntent intent(int n) {
    return {.kind = "test", .workspace_id = "w1", .entity_id = "c1", .body = Json{{"n", n}}};
  }
  // A failed prepare marks the test as failed but does not stop it; the caller then gets an empty
  // handle, which tests false.
  Prepared prepared(int n) {
    auto p = prepare(intent(n));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : Prepared{};
  }
  // Reads through pending(), which leaves out intents in flight, so an empty list does not mean
  // that the journal file is gone.
  std::vector<int> on_disk() {
    auto all = pending();
    EXPECT_TRUE(all) << all.error().message();
    std::vector<int> out;
    if (all)
      for (const ChangeIntent& i : *all) out.push_back(i.body.value("n", -1));
    return out;
  }

  std::shared_ptr<ScriptedPublisher> publisher = std::make_shared<ScriptedPublisher>();
};

TEST_F(ChangeIntentsTest, AHandleLeavesItsIntentAsItsEndingSays) {
  const struct {
    const char* what;
    bool queue_now;
    bool fail_publish;
    bool withdraw;
    Outcome settled;
    std::vector<int> left;
  } cases[] = {
      {"published and queued", true, false, false, Outcome::Published, {}},
      {"published while signed out", false, false, false, Outcome::Published, {1}},
      {"publication failed", true, true, false, Outcome::Published, {1}},
      {"withdrawn, its change not on disk", true, false, true, Outcome::Dropped, {}},
      {"withdrawn, its change on disk after all", true, false, true, Outcome::Published, {}},
      {"withdrawn, not settled now", true, false, true, Outcome::Waiting, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root: the {1} left by "published while signed out" would otherwise show
    // up in the next case's in-flight check, which expects nothing.
    fs::remove(journal_path_in(root()));
    publisher->queue_now = c.queue_now;
    publisher->fail_publish = c.fail_publish;
    publisher->outcome_of = [&](int) { return c.settled; };
    {
      Prepared p = prepared(1);
      ASSERT_TRUE(p);
      EXPECT_EQ(on_disk(), std::vector<int>{}) << "in flight: no pass sees it";
      if (c.withdraw)
        p.withdraw();
      else
        EXPECT_EQ(p.publish(), c.queue_now && !c.fail_publish);
      // Either ending uses up the handle, even when publication failed and the intent stays
      // behind.
      EXPECT_FALSE(p);
    }
    EXPECT_EQ(on_disk(), c.left);
  }
}

TEST_F(ChangeIntentsTest, AHandleDroppedUnpublishedIsSettledLikeAWithdrawal) {
  publisher->outcome_of = [](int) { return Outcome::Dropped; };
  { Prepared p = prepared(7); }
  EXPECT_EQ(on_disk(), std::vector<int>{});
  // Settling goes through recover() with just this one intent, never through publish().
  ASSERT_EQ(publisher->recovered.size(), 1u);
  EXPECT_EQ(publisher->recovered[0], std::vector<int>{7});
  EXPECT_TRUE(publisher->published.empty());
}

TEST_F(ChangeIntentsTest, APassHandsOverWhatWaitsInOrderAndKeepsWhatStillWaits) {
  publisher->queue_now = false;  // signed out: every command leaves its intent
  for (int n = 1; n <= 4; ++n) (void)prepared(n).publish();
  EXPECT_EQ(on_disk(), (std::vector<int>{1, 2, 3, 4}));

  // 1 and 4 are published, 2 is dropped and 3 waits. The pass therefore returns 2, as a dropped
  // intent is removed without being counted, and only 3 stays in the journal.
  publisher->outcome_of = [](int n) {
    return n == 2 ? Outcome::Dropped : n == 3 ? Outcome::Waiting : Outcome::Published;
  };
  auto published = publish_pending();
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(*published, 2u);
  EXPECT_EQ(publisher->recovered.back(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(on_disk(), std::vector<int>{3});

  // A failing publisher keeps them all; without one they wait too.
  publisher->fail_recover = true;
  EXPECT_FALSE(publish_pending());
  EXPECT_EQ(on_disk(), std::vector<int>{3});
  install_publisher("test", nullptr);
  // A pass without a publisher succeeds with a count of 0; the 99 keeps an error from looking like
  // that.
  EXPECT_EQ(publish_pending().value_or(99), 0u);
  EXPECT_EQ(on_disk(), std::vector<int>{3});
}

TEST_F(ChangeIntentsTest, APassLeavesAnIntentInFlightAlone) {
  publisher->queue_now = false;
  publisher->outcome_of = [](int) { return Outcome::Waiting; };
  (void)prepared(1).publish();
  // The handle must stay alive across the pass, because ending it would settle the intent.
  Prepared writing = prepared(2);  // a command between its intent and its write
  ASSERT_TRUE(publish_pending());
  EXPECT_EQ(publisher->recovered.back(), std::vector<int>{1});
  publisher->queue_now = true;
  // Publishing removes only this handle's intent; 1 keeps waiting for the next pass.
  EXPECT_TRUE(writing.publish());
  EXPECT_EQ(on_disk(), std::vector<int>{1});
  publisher->outcome_of = [](int) { return Outcome::Published; };
  ASSERT_TRUE(publish_pending());
  EXPECT_FALSE(fs::exists(journal_path_in(root()))) << "the last intent takes the file with it";
}

TEST_F(ChangeIntentsTest, BadIdsAndUnreadableIntentsAreRefused) {
  for (const char* bad : {"", "..", "a/b"}) {
    // Rebuilt before each check so that only one id is bad at a time.
    ChangeIntent i = intent(1);
    i.entity_id = bad;
    EXPECT_FALSE(prepare(i)) << bad;
    i = intent(1);
    i.workspace_id = bad;
    EXPECT_FALSE(prepare(i)) << bad;
  }
  ChangeIntent no_kind = intent(1);
  no_kind.kind.clear();
  EXPECT_FALSE(prepare(no_kind));
  EXPECT_FALSE(fs::exists(journal_path_in(root())));

  // A torn journal is never skipped: the pass fails and publishes nothing, and no change is
  // recorded over it.
  publisher->queue_now = false;
  (void)prepared(1).publish();
  const fs::path journal = journal_path_in(root());
  std::string text;
  {
    std::ifstream in(journal);
    std::getline(in, text);
  }
  // Keeps the first half of the record, with no line end. The temporary stream closes at the end
  // of the statement, so the cut text is on disk before pending() reads it.
  std::ofstream(journal, std::ios::trunc) << text.substr(0, text.size() / 2);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(publish_pending());
  EXPECT_FALSE(prepare(intent(2)));
  EXPECT_TRUE(publisher->recovered.empty());
}

}  // namespace
}  // namespace zorv::change_intents
