// The client brains as start-up wires them: board verdicts, the agent's lessons and image
// references reaching the feed once per source through their hooks, the brain-block slots, and
// the two commands (record_generation_outcome_cmd, search_client_memory) through a dispatcher.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/self_improve.hpp"
#include "agent/turn_memory_hooks.hpp"
#include "app/board_commands.hpp"
#include "app/brain_context.hpp"
#include "app/client_commands.hpp"
#include "app/memory_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "board/board.hpp"
#include "clients/outcomes.hpp"
#include "memory/client_outcomes.hpp"
#include "memory/feed.hpp"
#include "registry/project_store.hpp"
#include "support/board_files.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using types::MemoryItem;

// Spelled as escaped bytes, so the expected texts do not depend on the encoding of this source
// file.
const std::string kDash = "\xE2\x80\x94";

// Runs each test against the hooks that start-up installs and puts the earlier ones back
// afterwards. The hooks are shared by the whole process, so a test that left its own in place
// would change the tests after it.
class ClientBrainServicesTest : public test::OrgFixture {
 protected:
  // The initialisers read the hooks that are installed now, before the body replaces them through
  // install_client_brain_services. Reading them after that call would save the new hooks, and the
  // destructor would restore nothing.
  ClientBrainServicesTest()
      : sources_(brain_context_sources()),
        hooks_(*agent::turn_memory_hooks()),
        outcomes_(client_outcomes::hook()) {
    arrange_with_clients("o1");
    fs::create_directories(root() / "clients" / "c1");
    install_client_brain_services();
    register_board_commands(harness_.dispatcher());
    register_client_commands(harness_.dispatcher());
    register_memory_commands(harness_.dispatcher());
  }
  ~ClientBrainServicesTest() override {
    (void)set_brain_context_sources(*sources_);
    (void)agent::set_turn_memory_hooks(hooks_);
    (void)client_outcomes::install(outcomes_);
  }

  // Writes the link straight into the registry, without the guards of the link command and without
  // touching the client's own project list. An unknown project id leaves the records as they were.
  static void link_client(const std::string& project, const std::string& client) {
    types::Registry r = registry::load_registry_current();
    for (auto& p : r.projects)
      if (p.id == project) p.client_id = client;
    registry::save_registry_unchecked(r);
  }
  // Looks only in c1's feed and matches the whole source id, so the length of the answer tells how
  // many rows one source has. A feed that cannot be read fails the test and then counts as empty,
  // so the caller does not read a missing value.
  static std::vector<MemoryItem> rows_of(const std::string& source) {
    std::vector<MemoryItem> out;
    auto feed = memory::read_memory_feed("c1");
    EXPECT_TRUE(feed);
    for (MemoryItem& m : feed.value_or(std::vector<MemoryItem>{}))
      if (m.source_chat_id == source) out.push_back(std::move(m));
    return out;
  }

  // Declared first, so it is in place before the hooks are saved and is destroyed last, after the
  // destructor's body has put them back.
  test::InstalledBrainOps ops_;
  std::shared_ptr<const BrainContextSources> sources_;
  agent::TurnMemoryHooks hooks_;
  std::shared_ptr<client_outcomes::OutcomeHook> outcomes_;
  test::CommandHarness harness_;
};

// Both verdicts use the source id feedback:p1:n1, made of the project and the item. The later
// verdict therefore replaces the earlier row, and no approval is left beside the rejection.
TEST_F(ClientBrainServicesTest, ABoardItemApprovedThenDeniedLeavesOneRejection) {
  link_client("p1", "c1");
  const board::BoardItem note{
      .id = "n1", .kind = "note", .text = "linen on sand", .w = 100, .h = 100};
  zorv::test::put_board("p1", board::Board{{note}});
  // A failed ASSERT leaves only this lambda and not the test, so the checks after a failed status
  // change still run.
  const auto status = [&](const char* value) {
    const auto a =
        harness_.call("set_board_status_cmd", {{"projectId", "p1"},
                                               {"itemIds", {"n1"}},
                                               {"status", value},
                                               {"expectedAccountGeneration", kGeneration},
                                               {"expectedOrgId", "o1"}});
    ASSERT_TRUE(a.ok) << a.text;
  };
  status("approved");
  status("denied");
  std::vector<MemoryItem> rows = rows_of("feedback:p1:n1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "rejected");
  EXPECT_EQ(rows[0].text, "Rejected as off-brand " + kDash + " avoid this: linen on sand");
  // Board verdicts carry no generation details into the ledger.
  std::istringstream ledger(test::slurp(::zorv::clients::outcome_ledger_path()));
  // The ledger holds one JSON object per line, so each line is parsed by itself and its keys are
  // counted.
  for (std::string line; std::getline(ledger, line);)
    EXPECT_EQ(Json::parse(line).size(), 4u) << line;

  // Moving the item back to review withdraws the verdict: the row goes away and is not replaced by
  // a neutral one.
  status("review");
  EXPECT_TRUE(rows_of("feedback:p1:n1").empty());
}

TEST_F(ClientBrainServicesTest, LessonsAndReferencesReachTheFeedOncePerId) {
  // The self-improvement step copies a user's lesson of a client's chat into its brain; the
  // same lesson again merges into the stored one and replaces its row.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(agent::self_improve::record("client:c1", "user", "Always keep the logo top left.",
                                            kGeneration));
  }
  // The store is asked for the lesson because its id is part of the row's source. Finding one
  // lesson after two rounds shows that the repeat was merged.
  const std::vector<agent::self_improve::Lesson> lessons = agent::self_improve::load_all();
  ASSERT_EQ(lessons.size(), 1u);
  const std::vector<MemoryItem> lesson_rows = rows_of("lesson:" + lessons[0].id);
  ASSERT_EQ(lesson_rows.size(), 1u);
  EXPECT_EQ(lesson_rows[0].kind, "do");
  EXPECT_EQ(lesson_rows[0].text, lessons[0].text);
  // A blank lesson through the hook is success and withdraws the row.
  EXPECT_TRUE(agent::turn_memory_hooks()->record_lesson("c1", lessons[0].id, "do", "  "));
  EXPECT_TRUE(rows_of("lesson:" + lessons[0].id).empty());

  // The image tagging task's reference, twice for one file: one row with the file's name.
  const auto hook = client_outcomes::hook();
  hook->record_reference("c1", "a.png", "quiet beach", {"sand"});
  // The file name is the key, not the description, so the second call replaces the text and the
  // tags of the first one together.
  hook->record_reference("c1", "a.png", "quiet beach at dusk", {"sand", "dusk"});
  const std::vector<MemoryItem> refs = rows_of("reference:a.png");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].text,
            "Visual reference in the brand's world: quiet beach at dusk [sand, dusk]");
}

TEST_F(ClientBrainServicesTest, TheSlotsAnswerBlocksAndDigestsAndRefuseAPrivateBrain) {
  // The outcome is recorded directly and not through a command, so this test rests only on the
  // feed and the installed slots.
  ASSERT_TRUE(
      ::zorv::clients::record_outcome_meta("c1", "look-1", "teal chairs", true, std::nullopt));
  // The digest is a heading line followed by one dashed line per row, and the approval wording
  // comes from the stored row.
  EXPECT_EQ(client_outcomes::hook()->learning_digest("c1", "p1"),
            "Learned from this client's decisions " + kDash +
                " honor these strongly:\n- Approved for this "
                "brand " +
                kDash + " do more like this: teal chairs\n");
  const std::string block =
      brain_context_sources()->assemble_context_scoped("c1", "teal", std::string("p1"));
  EXPECT_TRUE(block.starts_with("[CLIENT: Client c1. ")) << block;
  EXPECT_NE(block.find("do more like this: teal chairs"), std::string::npos);

  scopes::Scope s;
  s.kind = scopes::ScopeKind::client;
  s.id = "client:c1";
  // Closing the client's memory must stop the context block, although the same client answered
  // just above and its rows are still in the feed.
  s.overlays.memory_shared = false;
  ASSERT_TRUE(scopes::save_scope_in(root(), s));
  try {
    (void)brain_context_sources()->assemble_context_scoped("c1", "teal", std::nullopt);
    // The refusal is an exception, so without this line a call that returned normally would let
    // the test pass.
    ADD_FAILURE() << "a private brain answered";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "request rejected (403): client memory is private to its scope");
  }
}

TEST_F(ClientBrainServicesTest, TheOutcomeAndSearchCommands) {
  link_client("p1", "c1");
  // A null improver is treated like one that was not given: the key is left out of the ledger row
  // and not stored as null.
  auto a = harness_.call("record_generation_outcome_cmd", {{"projectId", "p1"},
                                                           {"refId", "look-1"},
                                                           {"description", "teal chairs"},
                                                           {"approved", true},
                                                           {"engine", "flux"},
                                                           {"improver", nullptr}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, true);
  // Parsing the whole file as one value works only while the ledger holds a single row, so this
  // also shows that the command wrote exactly one.
  const Json row = Json::parse(test::slurp(::zorv::clients::outcome_ledger_path()));
  EXPECT_EQ(row["engine"], "flux");
  EXPECT_EQ(row["source"], "looks");
  EXPECT_FALSE(row.contains("improver"));

  // A project without a client is not an error. The command succeeds and answers false to say that
  // nothing was recorded.
  a = harness_.call(
      "record_generation_outcome_cmd",
      {{"projectId", "p2"}, {"refId", "look-2"}, {"description", "x"}, {"approved", false}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, false) << "p2 has no client";
  a = harness_.call("record_generation_outcome_cmd",
                    {{"projectId", "p1"}, {"refId", "look-3"}, {"description", "x"}});
  EXPECT_FALSE(a.ok) << "approved is required";
  EXPECT_EQ(rows_of("feedback:look-3").size(), 0u);

  // Replaces the feed with two known rows, one plain and one from the outcome above. at(0) throws
  // if look-1 left no row, so the searches below cannot run on a feed that lacks it.
  test::write_feed_file(
      "c1", {test::memory_item("c1", "linen textures"), rows_of("feedback:look-1").at(0)});
  // A blank query does not filter: both rows come back, with the plain one first as in the file.
  a = harness_.call("search_client_memory", {{"clientId", "c1"}, {"query", "   "}});
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(a.value[0]["text"], "linen textures");
  a = harness_.call("search_client_memory", {{"clientId", "c1"}, {"query", "teal"}});
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.value.size(), 1u);
  EXPECT_EQ(a.value[0]["source_chat_id"], "feedback:look-1");
  // An id that would step out of the clients folder fails as an error and is not answered with an
  // empty list.
  a = harness_.call("search_client_memory", {{"clientId", "../c1"}, {"query", "teal"}});
  EXPECT_FALSE(a.ok);
}

}  // namespace
}  // namespace zorv::app
