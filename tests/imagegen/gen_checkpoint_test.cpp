// The generation-run checkpoint store: the ids matching rule, conditional save and clear, the
// lock after a failed holder, racing saves and clears, and the size cap.
#include "imagegen/gen_checkpoint.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/temp_root.hpp"

namespace zorv::imagegen::gen_checkpoint {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Exercises save, load, clear and ids_match on a checkpoint file in a private root, checking both
// the returned flags and the bytes on disk. A save given no run id writes unconditionally; a save
// or clear given ids acts only when the stored file matches them, by the rule the ids_match table
// spells out. The later tests check that an oversized value changes nothing, that the shared lock
// comes free after an exception, and that concurrent writers leave one whole file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class GenCheckpointTest : public zorv::test::TempRootTest {
 protected:
  fs::path file() const { return root() / std::string(kFileName); }
};

TEST(GenCheckpointIds, MatchingRule) {
  struct Case {
    const char* stored;
    const char* run;
    std::optional<std::string_view> quote;
    bool match;
  };
  // A stored quoteId counts only when it is a string, and then the caller must pass the same one.
  // Null or a number counts as no quote, so a stored 7 matches r1 without a quote but not with
  // "7". The root must be an object and runId a string: a stored 1 does not match run "1".
  const Case cases[] = {
      {R"({"runId":"r1","quoteId":"q1"})", "r1", "q1", true},
      {R"({"runId":"r1","quoteId":"q1"})", "r1", std::nullopt, false},
      {R"({"runId":"r1","quoteId":"q1"})", "r1", "q2", false},
      {R"({"runId":"r1"})", "r1", std::nullopt, true},
      {R"({"runId":"r1"})", "r1", "q1", false},
      {R"({"runId":"r1","quoteId":null})", "r1", std::nullopt, true},
      {R"({"runId":"r1","quoteId":null})", "r1", "q1", false},
      {R"({"runId":"r1","quoteId":7})", "r1", std::nullopt, true},
      {R"({"runId":"r1","quoteId":7})", "r1", "7", false},
      {R"({"runId":"r2"})", "r1", std::nullopt, false},
      {R"({"runId":1})", "1", std::nullopt, false},
      {R"([{"runId":"r1"}])", "r1", std::nullopt, false},
      {"5", "5", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " run " + c.run + " quote " +
                 std::string(c.quote.value_or("(none)")));
    EXPECT_EQ(ids_match(Ordered::parse(c.stored), c.run, c.quote), c.match);
  }
}

TEST_F(GenCheckpointTest, ConditionalSaveAndClear) {
  EXPECT_FALSE(load(file()));
  // With no file there is nothing to match, so a save that names a run is refused and creates
  // nothing.
  EXPECT_FALSE(save(file(), Json{{"runId", "r1"}}, "r1", std::nullopt));
  EXPECT_FALSE(fs::exists(file()));

  const Json first = {{"runId", "r1"}, {"quoteId", "q1"}, {"step", 1}};
  ASSERT_TRUE(save(file(), first, std::nullopt, std::nullopt));
  // The file is exactly the two-space dump, with no newline added at the end.
  EXPECT_EQ(read_text(file()), first.dump(2));
  EXPECT_FALSE(save(file(), Json{{"runId", "r2"}}, "r2", std::nullopt));
  EXPECT_TRUE(save(file(), Json{{"runId", "r1"}, {"quoteId", "q1"}, {"step", 2}}, "r1", "q1"));
  EXPECT_EQ((*load(file()))["step"], 2);

  // The stored quote q1 has to be named too; the run id alone does not clear it.
  EXPECT_FALSE(clear(file(), "r1", std::nullopt));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_TRUE(clear(file(), "r1", "q1"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(clear(file(), "r1", "q1"));

  // Any JSON shape is kept by an unconditional save and never matches a run.
  ASSERT_TRUE(save(file(), Json::array({1, "two"}), std::nullopt, std::nullopt));
  EXPECT_EQ(*load(file()), Ordered::array({1, "two"}));
  EXPECT_FALSE(clear(file(), "1", std::nullopt));
}

TEST_F(GenCheckpointTest, OversizedCheckpointWritesNothing) {
  ASSERT_TRUE(save(file(), Json{{"runId", "r1"}}, std::nullopt, std::nullopt));
  const std::string before = read_text(file());
  // The blob alone is as long as the cap, so the keys and quotes around it push the text over.
  const Json huge = {{"runId", "r1"}, {"blob", std::string(kMaxCheckpointBytes, 'x')}};
  try {
    (void)save(file(), huge, std::nullopt, std::nullopt);
    FAIL() << "an oversized checkpoint was stored";
  } catch (const AppError& e) {
    EXPECT_EQ(e.to_json()["kind"], "client");
  }
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(GenCheckpointTest, LockIsTakenAfterAHolderThrew) {
  try {
    // Unwinding destroys the guard before the handler below runs, so the lock must be free by
    // then.
    std::lock_guard lock(checkpoint_lock());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // A save waiting on a lock that was still held would never let the join return.
  std::thread other([&] { EXPECT_TRUE(save(file(), Json{{"runId", "r"}}, std::nullopt, std::nullopt)); });
  other.join();
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(GenCheckpointTest, RacingSavesAndClearsLeaveOneWholeFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The pad letter follows from the writer number, so writer 2 goes with 2000 times 'c' and
        // a file mixed from two saves would show.
        const Json value = {{"runId", "r"}, {"writer", t}, {"pad", std::string(2000, 'a' + t)}};
        (void)save(file(), value, std::nullopt, std::nullopt);
        // Clears happen at i = 1, 4 and so on up to 22. The same writer still saves at 23 and 24,
        // so no clear can be the last operation overall.
        if (i % 3 == 1) (void)clear(file(), "r", std::nullopt);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The last step of every writer was a save: one writer's value, whole.
  const std::optional<Ordered> last = load(file());
  ASSERT_TRUE(last);
  const int writer = (*last)["writer"];
  EXPECT_EQ((*last)["pad"], std::string(2000, static_cast<char>('a' + writer)));
  // No temporary file may remain beside the checkpoint once the writers are done.
  for (const auto& entry : fs::directory_iterator(root()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace zorv::imagegen::gen_checkpoint
