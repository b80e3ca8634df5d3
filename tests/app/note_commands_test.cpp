// The note commands (a note typed on the brain screen, a memory saved from a project chat) and
// the nudge command, through the dispatcher with the recording BrainOps.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/memory_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/clock.hpp"
#include "llm/client.hpp"
#include "llm/llm_test_util.hpp"
#include "memory/embeddings.hpp"
#include "memory/vectordb.hpp"
#include "orchestrator/orchestrator.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/neighbour_services_fake.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "registry/project_store.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "types/registry.hpp"
#include "usage/activity_log.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using Answer = test::CommandAnswer;

// Fixture for the note and nudge commands. Calls go through the dispatcher, and the effects are
// then read from three places: the entity's memory feed, the organisation's activity log and the
// list of operations recorded by ops_.
class NoteCommandsTest : public test::OrgFixture {
 protected:
  // Sets up two owners in different organisations: client c1, reached directly or through project
  // p1, and talent t1 in o2. Having the talent outside o1 is what lets a test tell whose activity
  // log a note ends up in.
  NoteCommandsTest() {
    register_memory_commands(harness_.dispatcher());
    arrange_with_clients("o1");
    types::Registry r = registry::load_registry_current();
    types::Talent t;
    t.id = "t1";
    t.name = "Talent";
    t.org_id = "o2";
    r.talents.push_back(t);
    r.projects[0].client_id = "c1";  // p1 belongs to c1; p2 and p3 have no client
    registry::save_registry_unchecked(r);
    // The feed store never makes an entity's folder: the entity's creation does.
    for (const char* id : {"c1", "t1"}) std::filesystem::create_directories(memory::client_dir(id).value());
  }
  Answer call(const std::string& name, Json args) { return harness_.call(name, std::move(args)); }
  // Reads the feed through the memory store, not through a command, so a fault in the command's
  // own answer cannot hide what was saved.
  static std::vector<types::MemoryItem> feed(const std::string& id) {
    return memory::read_memory_feed(id).value();
  }
  // Flattens each event to "kind type id summary", so a whole log can be compared as a list of
  // strings and an unexpected extra row fails the comparison. At most 50 rows are requested, far
  // more than a test here writes.
  static std::vector<std::string> activity(const std::string& org) {
    std::vector<std::string> out;
    const std::vector<types::ActivityEvent> events = usage::events::list(org, 50).value();
    for (const types::ActivityEvent& e : events)
      out.push_back(e.kind + " " + e.target_type + " " + e.target_id + " " + e.summary);
    return out;
  }

  // Declared before the harness, so it is constructed first and destroyed last, and the recording
  // operations are in place for the harness's whole life.
  test::InstalledBrainOps ops_;
  test::CommandHarness harness_;
};

TEST_F(NoteCommandsTest, NoteEntersTheFeedWithItsKindAndSideEffects) {
  // The kind is turned into a lower-case key: "  Colour Story!!" loses its padding and punctuation
  // and gets an underscore, giving colour_story. "?!-- .." has nothing left to keep, so it falls
  // back to brand_note just like an absent kind.
  const struct {
    Json kind;  // null: absent
    const char* stored;
  } cases[] = {
      {nullptr, "brand_note"},
      {"  Colour Story!!", "colour_story"},
      {"?!-- ..", "brand_note"},
      {"palette", "palette"},
  };
  std::size_t written = 0;
  for (const auto& c : cases) {
    Json args = {{"clientId", "c1"}, {"text", "  Loves cobalt blue  \n"}};
    // The key is added only when the case has a kind, so the null row tests a missing argument and
    // not an explicit null.
    if (!c.kind.is_null()) args["kind"] = c.kind;
    const Answer a = call("add_client_note_cmd", args);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "true");
    const auto items = feed("c1");
    // Grows by exactly one per pass. The same text is sent four times, so this also shows that
    // repeated notes are kept and not merged.
    ASSERT_EQ(items.size(), ++written);
    const types::MemoryItem& item = items.back();
    EXPECT_EQ(item.kind, c.stored) << c.kind;
    EXPECT_EQ(item.text, "Loves cobalt blue");
    EXPECT_EQ(item.client_id, "c1");
    EXPECT_EQ(item.project_id, "");
    EXPECT_EQ(item.source_chat_id, "added_from_brain");
    // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(item.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << item.id;
    // The recorded operation must carry the id of the item just read from the feed, which ties the
    // follow-up work to the stored note.
    EXPECT_EQ(ops_->calls().back(), (test::BrainOpCall{"memory_add", "c1", item.id}));
  }
  // One identical row per accepted note, four in all, whatever its kind.
  EXPECT_EQ(activity("o1"), std::vector<std::string>(std::size(cases),
                                                     "brain.updated brain c1 Added a note to the brain"));
}

TEST_F(NoteCommandsTest, NothingIsWrittenForBlankOrOversizedTextsOrAProjectWithoutClient) {
  // Having nothing to save answers false instead of failing: blank text, a project without a
  // client and an unknown project are all treated this way.
  EXPECT_EQ(call("add_client_note_cmd", {{"clientId", "c1"}, {"text", " \t\n "}}).text, "false");
  EXPECT_EQ(call("add_client_memory_cmd", {{"projectId", "p2"}, {"text", "Real text"}}).text, "false");
  EXPECT_EQ(call("add_client_memory_cmd", {{"projectId", "ghost"}, {"text", "Real text"}}).text, "false");
  EXPECT_EQ(call("add_client_memory_cmd", {{"projectId", "p1"}, {"text", "   "}}).text, "false");
  // One character over the cap. Unlike blank text this is an error with a message, so the caller
  // can tell a refused note from an empty one.
  const Answer long_note =
      call("add_client_note_cmd", {{"clientId", "c1"}, {"text", std::string(16001, 'x')}});
  EXPECT_FALSE(long_note.ok);
  EXPECT_EQ(long_note.value["message"],
            "request rejected (400): Memory text is longer than 16000 characters.");
  // At the cap (padding trimmed away) the note is taken.
  EXPECT_EQ(call("add_client_note_cmd", {{"clientId", "c1"}, {"text", " " + std::string(16000, 'y') + " "}}).text,
            "true");
  // Of all the calls so far only the note at the cap was accepted, so feed, operations and
  // activity each hold one entry.
  ASSERT_EQ(feed("c1").size(), 1u);
  EXPECT_EQ(ops_->calls().size(), 1u);
  EXPECT_EQ(activity("o1").size(), 1u);
  // A failing append is the command's error, with nothing after it.
  const Answer bad = call("add_client_note_cmd", {{"clientId", "../x"}, {"text", "note"}});
  EXPECT_FALSE(bad.ok);
  // Still one: the follow-up operation is not started when the append has failed.
  EXPECT_EQ(ops_->calls().size(), 1u);
  // Arguments are the dispatcher's.
  EXPECT_FALSE(call("add_client_note_cmd", {{"clientId", "c1"}}).ok);
  // A number for projectId is refused, not turned into a string.
  EXPECT_FALSE(call("add_client_memory_cmd", {{"projectId", 3}, {"text", "x y"}}).ok);
}

TEST_F(NoteCommandsTest, MemoryGoesToTheProjectsClientAndATalentNoteToTheTalentsOrganisation) {
  // The caller names only the project; the client is looked up from it. The item keeps both ids,
  // and its source and default kind show which command wrote it.
  ASSERT_EQ(call("add_client_memory_cmd", {{"projectId", "p1"}, {"text", " Shoots at dawn "}}).text,
            "true");
  const auto items = feed("c1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "brand_note");
  EXPECT_EQ(items[0].project_id, "p1");
  EXPECT_EQ(items[0].source_chat_id, "added_from_chat");
  EXPECT_EQ(items[0].text, "Shoots at dawn");
  EXPECT_EQ(activity("o1"), std::vector<std::string>{"brain.updated brain c1 Added a note to the brain"});

  // The same command takes a talent's id as clientId. The activity row follows the talent's own
  // organisation, o2, although the arranged organisation is o1.
  ASSERT_EQ(call("add_client_note_cmd", {{"clientId", "t1"}, {"text", "Prefers natural light"}, {"kind", "Lighting"}}).text,
            "true");
  ASSERT_EQ(feed("t1").size(), 1u);
  EXPECT_EQ(feed("t1")[0].kind, "lighting");
  EXPECT_EQ(activity("o2"), std::vector<std::string>{"brain.updated brain t1 Added a note to the brain"});
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"memory_add", "memory_add"}));

  // A folder the registry does not know still takes the note, with no activity row anywhere;
  // an entity without a folder is the append's refusal.
  std::filesystem::create_directories(memory::client_dir("loose").value());
  ASSERT_EQ(call("add_client_note_cmd", {{"clientId", "loose"}, {"text", "Some note text"}}).text, "true");
  EXPECT_EQ(feed("loose").size(), 1u);
  EXPECT_FALSE(call("add_client_note_cmd", {{"clientId", "gone"}, {"text", "Some note text"}}).ok);
  // Three accepted notes, for c1, t1 and loose; the refused one for gone adds none.
  EXPECT_EQ(ops_->ops().size(), 3u);
  EXPECT_EQ(activity("o1").size(), 1u);
  EXPECT_EQ(activity("o2").size(), 1u);
}

TEST_F(NoteCommandsTest, NudgesWithoutAPalette) {
  // The nudges find the project's client through the neighbour services, which the application
  // installs at start-up; without them every draft would get no nudge at all.
  workspace::NeighbourServices services;
  services.load_registry_current = [] {
    return workspace::Fallible<types::Registry>(registry::load_registry_current());
  };
  // The replacement services stay installed while this object lives, so it must remain in scope
  // until the last nudge call of the test.
  const test::ScopedNeighbourServices installed(std::move(services));
  // One fact can only be hit by a palette and the other only by the draft's wording, so each call
  // below shows which check ran.
  ASSERT_TRUE(memory::save_profile(
      "c1", types::ClientProfile{{test::fact("colors", "#ff0000", "team", true),
                                  test::fact("dont", "neon signage glow", "team", true)}}));
  // With no palette the colour fact stays silent. "neon signage" is only part of the stored rule
  // "neon signage glow", and that is enough for a warning.
  const Answer none = call("brain_nudges_cmd", {{"projectId", "p1"}, {"text", "neon signage"}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text,
            R"([{"message":"May conflict with a pinned rule — neon signage glow","fact_key":"dont","severity":"warn"}])");
  // The green palette does not match the stored #ff0000, so a colour nudge joins the wording one
  // and comes first in the list.
  const Answer drift = call("brain_nudges_cmd",
                            {{"projectId", "p1"}, {"text", "neon signage"}, {"palette", {"#00ff00"}}});
  ASSERT_TRUE(drift.ok) << drift.text;
  ASSERT_EQ(drift.value.size(), 2u);
  EXPECT_EQ(drift.value[0]["fact_key"], "colors");
  // A project without a client gets an empty list and no error.
  EXPECT_EQ(call("brain_nudges_cmd", {{"projectId", "p2"}, {"text", "neon signage"}}).text, "[]");
  EXPECT_FALSE(call("brain_nudges_cmd", {{"projectId", "p1"}}).ok);
}

// The note's vector entry against a fake embeddings service: written when it answers, and
// abandoned (the command still answering true) when it stalls past the bound.
class NoteEmbeddingTest : public llm::test::LlmTest {
 protected:
  // Points the embeddings address at the local fake server before the harness exists, so no call
  // made through it can reach the real service. c1's folder must exist as well, since a note for
  // an entity without one is refused.
  void SetUp() override {
    LlmTest::SetUp();
    account_boundary::set_generation_for_testing(11);
    test::arrange_orgs_with_clients("o1");
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    secret("openai_api_key", "sk-test-note");
    vectordb::set_openai_embeddings_url_for_testing(srv_.url("/v1/embeddings"));
    std::filesystem::create_directories(memory::client_dir("c1").value());
    app::Context context;
    context.orchestrator =
        std::make_shared<orchestrator::Orchestrator>(std::make_shared<llm::LlmClient>());
    harness_.emplace(std::move(context));
    register_memory_commands(harness_->dispatcher());
  }
  // The harness goes first, while the settings it ran with are still in place. The address
  // override is process-wide, so it is cleared here; left set, it would send later tests to a
  // server that has stopped.
  void TearDown() override {
    harness_.reset();
    vectordb::set_openai_embeddings_url_for_testing(std::nullopt);
    LlmTest::TearDown();
  }
  // Makes the fake service answer each request with one fixed embedding after the given wait. The
  // wait comes before the headers, so the client sees nothing at all until it ends. The handler
  // runs after this function has returned, which is why stall is captured by value.
  void reply_after(std::chrono::milliseconds stall) {
    srv_.set_fallback([stall](const test::RecordedRequest&) {
      test::FakeResponse r = test::FakeResponse::text(
          200, R"({"object":"list","data":[{"embedding":[0.5,0.25,1],"index":0}],"model":"m"})");
      r.stall_before_headers = stall;
      return r;
    });
  }
  static std::filesystem::path vectors() {
    return memory::client_dir("c1").value() / vectordb::kStoreFile;
  }

  test::InstalledBrainOps ops_;
  test::FakeHttpServer srv_;
  // Optional because the harness needs a context that can only be built in SetUp, after the
  // settings and the key are stored.
  std::optional<test::CommandHarness> harness_;
};

TEST_F(NoteEmbeddingTest, AnsweringServiceGetsTheNoteWithItsImportance) {
  reply_after(std::chrono::milliseconds(0));
  const test::CommandAnswer a =
      harness_->call("add_client_note_cmd", {{"clientId", "c1"}, {"text", "Cobalt blue accents"}});
  ASSERT_EQ(a.text, "true");
  const auto store = vectordb::load_store("c1");
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(store->entries[0].text, "Cobalt blue accents");
  EXPECT_EQ(store->entries[0].kind, "brand_note");
  EXPECT_FLOAT_EQ(store->entries[0].importance, 0.9F);
  // The vector entry and the feed item share one id, so an entry can be traced back to its note.
  EXPECT_EQ(store->entries[0].id, memory::read_memory_feed("c1").value()[0].id);
}

TEST_F(NoteEmbeddingTest, StalledServiceIsAbandonedAtTheBoundAndWritesNothingLater) {
  // Must stay longer than the command's own waiting limit. If that limit were raised to 4 seconds
  // or more, the service would answer first and the test would no longer show the wait being cut
  // off.
  const auto stall = std::chrono::milliseconds(4000);
  reply_after(stall);
  const auto started = std::chrono::steady_clock::now();
  const test::CommandAnswer a =
      harness_->call("add_client_note_cmd", {{"clientId", "c1"}, {"text", "Cobalt blue accents"}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(a.text, "true");
  EXPECT_LT(took, stall);  // the bound, not the service, ended the wait
  // The service was really asked, and asked once: the stalled request was not repeated before the
  // command answered.
  EXPECT_EQ(srv_.requests().size(), 1u);
  // The note itself is kept; only its vector entry is given up.
  EXPECT_EQ(memory::read_memory_feed("c1").value().size(), 1u);
  // Past the moment the service would have answered: still no vector entry.
  std::this_thread::sleep_for(stall - took + std::chrono::milliseconds(500));
  // The store file does not exist at all, so the late answer was dropped and not written in the
  // background.
  EXPECT_FALSE(std::filesystem::exists(vectors()));
}

}  // namespace
}  // namespace zorv::app
