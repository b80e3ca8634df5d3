// The research entity command through the dispatcher, and an organisation switch seen by a
// research context captured before it.
#include "app/research_commands.hpp"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/account_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "research/brelm_outbox.hpp"
#include "research/research_context.hpp"
#include "research/research_tasks.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Starts each test signed in with o1 as the active organisation, which the captured contexts rely
// on.
class ResearchCommands : public test::TempRootTest {
 protected:
  ResearchCommands() {
    install_services();
    test::arrange_orgs("o1");
    test::sign_in_for_sync();
    register_research_commands(harness.dispatcher());
  }
  // Read afresh at each call, because an organisation switch makes an earlier number stale.
  static std::uint64_t gen() { return account_boundary::generation(); }
  static fs::path entity() { return fsutil::data_root() / research::kResearchEntityFile; }
  test::CommandHarness harness;
};

// The id is kept as the bare content of one file, and clearing it removes the file. A context
// captured afterwards picks up the stored id.
TEST_F(ResearchCommands, SetStoresTheTrimmedIdAndNullClears) {
  const auto stored = harness.call("set_research_entity_cmd", {{"id", "  c-9 "}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(stored.ok) << stored.text;
  EXPECT_EQ(stored.text, "null");
  EXPECT_EQ(test::slurp(entity()), "c-9");
  const auto context = research::ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->research_entity, "c-9");

  // The second pass clears when there is no file left, which has to succeed just like the first.
  for (int i = 0; i < 2; ++i) {
    const auto cleared = harness.call("set_research_entity_cmd", {{"id", nullptr}, {"expectedAccountGeneration", gen()}});
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_FALSE(fs::exists(entity()));
  }
  // Stores an id again so that the call without one has something to clear.
  ASSERT_TRUE(harness.call("set_research_entity_cmd", {{"id", "c-1"}, {"expectedAccountGeneration", gen()}}).ok);
  ASSERT_TRUE(harness.call("set_research_entity_cmd", {{"expectedAccountGeneration", gen()}}).ok);
  EXPECT_FALSE(fs::exists(entity())) << "an absent id clears too";
}

// The generation must match exactly: one behind and one ahead are both refused, for storing and
// for clearing. Leaving it out is an argument error, answered as a plain string and not as an
// object with a message.
TEST_F(ResearchCommands, AStaleGenerationOrAMissingOneChangesNothing) {
  ASSERT_TRUE(harness.call("set_research_entity_cmd", {{"id", "c-1"}, {"expectedAccountGeneration", gen()}}).ok);
  const auto stale = harness.call("set_research_entity_cmd", {{"id", "c-2"}, {"expectedAccountGeneration", gen() - 1}});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value.value("message", ""), account_boundary::kRefusal);
  const auto stale_clear = harness.call("set_research_entity_cmd", {{"id", nullptr}, {"expectedAccountGeneration", gen() + 1}});
  EXPECT_FALSE(stale_clear.ok);
  const auto missing = harness.call("set_research_entity_cmd", {{"id", "c-3"}});
  ASSERT_FALSE(missing.ok);
  ASSERT_TRUE(missing.value.is_string()) << missing.text;
  EXPECT_EQ(missing.value.get<std::string>(),
            "invalid args `expectedAccountGeneration` for command `set_research_entity_cmd`: command "
            "set_research_entity_cmd missing required key expectedAccountGeneration");
  // The first id is still there after three failed calls, so none of them wrote or removed the
  // file.
  EXPECT_EQ(test::slurp(entity()), "c-1");
}

// Research's own stale answer, not the account boundary's general one.
TEST_F(ResearchCommands, AnOrganisationSwitchFailsAnOlderContextWithTheResearchText) {
  // The fixture registers only the research commands, and the switch below belongs to the account
  // commands.
  register_account_commands(harness.dispatcher());
  const auto context = research::ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  ASSERT_EQ(context->active_org, "o1");
  const auto switched = harness.call("switch_active_org_cmd", {{"orgId", "o2"}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(switched.ok) << switched.text;
  const auto checked = context->ensure_current();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), research::kStaleAccountText);
  // Sends the generation captured before the switch, which must no longer pass. No id was stored
  // earlier in this test, so the missing file shows that the refused call wrote nothing.
  const auto refused = harness.call("set_research_entity_cmd", {{"id", "c-1"}, {"expectedAccountGeneration", context->account_generation}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(fs::exists(entity()));
}

// The entity research command against a loopback research service: the entity stored, the shop
// job posted on the research task set, the social jobs queued in the outbox.
class EntityResearch : public ResearchCommands {
 protected:
  // Signs in a second time, over the fixture's own sign-in, to point the client at the loopback
  // service. The service is a member and so is already built when this body runs.
  EntityResearch() {
    test::sign_in_for_sync({.token = "entity-token", .server_url = service.url("")});
    // Shop jobs are taken; queued deliveries wait (the drain that every enqueue kicks keeps them).
    service.set_fallback([](const test::RecordedRequest& r) {
      // Answering 503 to everything but shop jobs keeps queued deliveries in the outbox file,
      // where the tests can count them.
      return test::FakeResponse::text(r.path == "/brelm/fastmoss/jobs" ? 201 : 503, "{}");
    });
  }
  // The body of a destructor runs before the members are destroyed, so background tasks finish
  // while the service still exists.
  ~EntityResearch() override { research::wait_research_tasks_for_testing(); }
  // Waits for the background tasks before returning, because a shop job may be posted after the
  // command has answered. Without the wait, checks for a missing job could pass too early.
  test::CommandAnswer enqueue(Json links, std::uint64_t generation) {
    links["expectedAccountGeneration"] = generation;
    auto answer = harness.call("enqueue_entity_research_cmd", std::move(links));
    research::wait_research_tasks_for_testing();
    return answer;
  }
  // Picks requests by path, since deliveries from the outbox reach the same service.
  std::vector<Json> shop_jobs() const {
    std::vector<Json> out;
    for (const auto& r : service.requests())
      if (r.path == "/brelm/fastmoss/jobs") out.push_back(Json::parse(r.body));
    return out;
  }
  // Reads the outbox file, one JSON object to a line, as pairs of platform and handle in queue
  // order. No file means nothing queued. Every row is expected to carry c7, so this suits only
  // tests that use that entity.
  static std::vector<std::pair<std::string, std::string>> queued_jobs() {
    std::vector<std::pair<std::string, std::string>> out;
    if (!fs::exists(research::brelm_outbox::queue_path())) return out;
    std::istringstream in(test::slurp(research::brelm_outbox::queue_path()));
    for (std::string line; std::getline(in, line);) {
      const Json row = Json::parse(line);
      EXPECT_EQ(row["job"]["zorv_client_id"], "c7");
      out.emplace_back(row["job"]["platform"], row["job"]["handle"]);
    }
    return out;
  }
  test::FakeHttpServer service;
};

// Links are optional: the trimmed id is stored, and neither the queue nor the shop jobs are
// touched.
TEST_F(EntityResearch, OnlyTheEntityIsStoredWithoutHandles) {
  const auto answer = enqueue({{"entityId", " c7 "}}, gen());
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(test::slurp(entity()), "c7");
  EXPECT_TRUE(queued_jobs().empty());
  EXPECT_TRUE(shop_jobs().empty());
}

// TikTok goes to the shop jobs and never to the outbox. The leading @ is dropped, the capitals are
// kept, and the market is US when no website is given.
TEST_F(EntityResearch, ATiktokHandleAloneIsOneShopJob) {
  ASSERT_TRUE(enqueue({{"entityId", "c7"}, {"tiktok", "@StudioNine"}}, gen()).ok);
  EXPECT_EQ(shop_jobs(), (std::vector<Json>{Json{{"handle", "StudioNine"}, {"market", "US"}, {"zorv_client_id", "c7"}}}));
  for (const auto& r : service.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer entity-token");
  EXPECT_TRUE(queued_jobs().empty());
}

// Links are cut down to handles: the TikTok video address gives studionine, the YouTube channel
// gives UC9 and the website gives its host without the path. Bare handles pass as they are.
TEST_F(EntityResearch, EveryKindOfLinkInThePlatformOrder) {
  const auto answer = enqueue({{"entityId", " c7 "},
                               {"instagram", "https://instagram.com/studio.nine/"},
                               {"tiktok", "https://www.tiktok.com/@studionine/video/1"},
                               {"twitter", "@nine_tw"},
                               {"youtube", "https://www.youtube.com/channel/UC9"},
                               {"website", "https://studio-nine.com.au/shop"},
                               {"linkedin", "https://www.linkedin.com/company/nine"},
                               {"facebook", "fb.nine"}},
                              gen());
  ASSERT_TRUE(answer.ok) << answer.text;
  // The queue has its own fixed order, with the website last, whatever the order of the arguments.
  // TikTok is missing because it became the shop job below.
  EXPECT_EQ(queued_jobs(), (std::vector<std::pair<std::string, std::string>>{
                               {"instagram", "studio.nine"}, {"twitter", "nine_tw"},
                               {"youtube", "UC9"}, {"linkedin", "nine"},
                               {"facebook", "fb.nine"}, {"website", "studio-nine.com.au"}}));
  // The market is AU here, where the website's host ends in .com.au, against US in the test
  // without a website.
  EXPECT_EQ(shop_jobs(), (std::vector<Json>{Json{{"handle", "studionine"}, {"market", "AU"}, {"zorv_client_id", "c7"}}}));
}

// The first call leaves an entity and a queued job to compare with. It has no TikTok link, so any
// shop job found at the end must come from one of the refused calls.
TEST_F(EntityResearch, AStaleGenerationOrAnotherOrganisationChangesNothing) {
  ASSERT_TRUE(enqueue({{"entityId", "c1"}, {"instagram", "first"}}, gen()).ok);
  const std::string entity_before = test::slurp(entity());
  const std::string queue_before = test::slurp(research::brelm_outbox::queue_path());
  const Json links = {{"entityId", "c2"}, {"instagram", "second"}, {"tiktok", "tt"}};
  const auto stale = enqueue(links, gen() + 1);
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value.value("message", ""), account_boundary::kRefusal);

  // The organisation changes between the capture and the work.
  const auto context = research::ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  // Changes the active organisation in the settings directly and not by the switch command. The
  // refusal then carries the workspace text, not the account text seen after a real switch.
  ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o2"; }));
  // Called directly because the command accepts only a generation; a context captured before the
  // change can be handed in no other way.
  const auto moved = enqueue_entity_research(*context, "c2", EntityResearchLinks{.instagram = "second", .tiktok = "tt"});
  research::wait_research_tasks_for_testing();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), research::kStaleWorkspaceText);

  // Compares the files' whole contents, so a job added or an entity replaced by either refused
  // call would show.
  EXPECT_EQ(test::slurp(entity()), entity_before);
  EXPECT_EQ(test::slurp(research::brelm_outbox::queue_path()), queue_before);
  EXPECT_TRUE(shop_jobs().empty());
}

// The steps run in the order entity, shop job, social jobs, and a failure in the last does not
// undo the first two. A caller that gets this error must expect the entity to be stored already.
TEST_F(EntityResearch, AFullWorkspaceRefusesTheSocialJobsAfterTheEntityAndTheShopJob) {
  const auto context = research::ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  std::vector<research::brelm_outbox::BrelmOutboxPayload> full;
  // Fills the workspace to its limit of 200 with distinct handles, h0 to h199, so the single
  // Instagram job that follows is one too many.
  for (int i = 0; i < 200; ++i)
    full.emplace_back(research::monid_jobs::MonidJobRequest{"twitter", "h" + std::to_string(i), "c0"});
  ASSERT_TRUE(research::brelm_outbox::push_payloads(*context, std::move(full)));
  const auto answer = enqueue({{"entityId", "c7"}, {"instagram", "nine"}, {"tiktok", "nine"}}, gen());
  ASSERT_FALSE(answer.ok);
  EXPECT_NE(answer.value.value("message", "").find("Brelm outbox is full for this workspace (200)"),
            std::string::npos)
      << answer.text;
  EXPECT_EQ(test::slurp(entity()), "c7");
  EXPECT_EQ(shop_jobs().size(), 1u);
}

// Without a session the entity and the social jobs are still accepted and wait in the queue, while
// the shop job is left out and the command succeeds.
TEST_F(EntityResearch, SignedOutTheJobsAreQueuedAndNoShopJobIsPosted) {
  test::sign_out_of_sync();
  // Has to be in place before the call. The empty text at the end shows that the shop job is
  // passed over silently, even at debug level.
  test::LogCapture jobs_log("zorv_lib::fastmoss_jobs", spdlog::level::debug);
  ASSERT_TRUE(enqueue({{"entityId", "c7"}, {"instagram", "nine"}, {"tiktok", "nine"}}, gen()).ok);
  EXPECT_EQ(queued_jobs(), (std::vector<std::pair<std::string, std::string>>{{"instagram", "nine"}}));
  // Stronger than checking for shop jobs alone: no delivery from the outbox may go out either.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(jobs_log.text(), "");
}

// Uses no fixture, because it only asks whether handlers are present and runs none. It catches a
// family that is written and tested but left out of the common registration.
TEST(ResearchCommandFamily, TheInstalledFamiliesServeTheCommand) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  EXPECT_TRUE(harness.dispatcher().has_handler("set_research_entity_cmd"));
  EXPECT_TRUE(harness.dispatcher().has_handler("enqueue_entity_research_cmd"));
}

}  // namespace
}  // namespace zorv::app
