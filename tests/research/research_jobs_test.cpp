// A brand's handles read into social enrichment jobs and a shop research job (handles, markets,
// order), and direct social-research results read into captures (platform, handle, run id,
// argument hash, client) that enter the research outbox.
#include <atomic>
#include <filesystem>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "research/brelm_outbox.hpp"
#include "research/fastmoss_jobs.hpp"
#include "research/fastmoss_persist.hpp"
#include "research/monid_jobs.hpp"
#include "research/monid_persist.hpp"
#include "research/research_context.hpp"
#include "research/research_tasks.hpp"
#include "research/social_handle.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Opt = std::optional<std::string>;

// Plain names lose outer spaces and leading @ signs but keep their case. For a link to a social
// host the handle comes from the path, without its query: /channel/UC123abc gives UC123abc, and
// /channel with nothing after it gives no handle.
TEST(BrandHandles, SocialHandlesOfNamesAndLinks) {
  const std::pair<std::string, Opt> cases[] = {
      {"  @@Studio.Nine  ", "Studio.Nine"},
      {"studio.nine", "studio.nine"},
      {"https://www.instagram.com/Studio.Nine/?hl=en", "Studio.Nine"},
      {"www.instagram.com/Studio.Nine/?hl=en", "Studio.Nine"},
      {"https://www.youtube.com/channel/UC123abc", "UC123abc"},
      {"https://www.youtube.com/channel", std::nullopt},
      {"https://www.youtube.com/channel/", std::nullopt},
      {"https://youtube.com/@NineStudio", "NineStudio"},
      {"   ", std::nullopt},
      {"@@@", std::nullopt},
      {"https://www.studio-nine.com.au", "www.studio-nine.com.au"},
      // A site that is no social host names itself, whatever page the link shows.
      {"https://studio-nine.com.au/shop/new", "studio-nine.com.au"},
      {"https://x.com/#top", std::nullopt},
      {"HTTPS://instagram.com/Studio", "Studio"},
      {"https://https://instagram.com/twice", "twice"},
      // The segments that stand before a handle are skipped, as the brand scrape skips them.
      {"https://www.linkedin.com/company/studio-nine/", "studio-nine"},
      {"linkedin.com/in/Jane-Nine?trk=x", "Jane-Nine"},
      {"https://www.linkedin.com/company/", std::nullopt},
      {"https://www.facebook.com/user/StudioNine", "StudioNine"},
  };
  for (const auto& [text, handle] : cases) EXPECT_EQ(social_handle::normalize_handle(text), handle) << text;
}

// The first table varies the handle under a fixed site, the second varies the site alone. Without
// a usable handle there is no job at all, whereas an unusable site still yields a market, US.
TEST(BrandHandles, TiktokHandlesAndMarkets) {
  const std::pair<Opt, Opt> handles[] = {
      {"  @StudioNine ", "StudioNine"},
      {"studionine", "studionine"},
      {"https://www.tiktok.com/@StudioNine?lang=en", "StudioNine"},
      {"tiktok.com/@StudioNine", "StudioNine"},
      {"WWW.TIKTOK.COM/@StudioNine/", "StudioNine"},
      {"https://www.tiktok.com/@studionine/video/7311", "studionine"},
      {"https://www.tiktok.com/", std::nullopt},
      {"https://tiktok.com", std::nullopt},
      {"https://vm.example.com/abc", "vm.example.com"},
      {"@@ ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The site stays the same for every row, so each job made must say UK, whatever its handle.
  for (const auto& [text, handle] : handles) {
    const auto job = fastmoss_jobs::job_from_handles("c7", text, "https://shop.example.co.uk");
    EXPECT_EQ(job ? Opt(job->handle) : std::nullopt, handle) << text.value_or("(absent)");
    if (job) {
      EXPECT_EQ(job->market, "UK");
      EXPECT_EQ(job->client, "c7");
    }
  }

  // The ending of the host decides, and US is the fallback: brand.com.au gives AU, while brand.de
  // and localhost give US. Path, query and fragment do not count, so brand.co.id#top gives ID.
  const std::pair<Opt, std::string> markets[] = {
      {std::nullopt, "US"},
      {"   ", "US"},
      {"localhost", "US"},
      {"https://www.shop.com:8443/path?q=1", "US"},
      {"https://brand.co.uk", "UK"},
      {"brand.org.uk/about", "UK"},
      {"http://brand.uk", "UK"},
      {"https://brand.com.au/shop", "AU"},
      {"brand.au", "AU"},
      {"https://brand.de", "US"},
      {"HTTPS://SHOP.BRAND.CO.UK", "US"},  // the upper-case scheme is not removed: no host
      {"https://SHOP.BRAND.CO.UK/", "UK"},
      {"//www.brand.jp/x", "JP"},
      {"https://www.www.brand.com.mx", "MX"},
      {"brand.co.id#top", "ID"},
      {"brand.vn?x", "VN"},
  };
  for (const auto& [site, market] : markets)
    EXPECT_EQ(fastmoss_jobs::market_from_website(site), market) << site.value_or("(absent)");
}

// The jobs follow a fixed platform order, not the order of the arguments: the site is passed
// before the LinkedIn link, yet its job comes last. The blank argument adds no job, and the site
// is cut down to its host.
TEST(BrandHandles, JobsComeInPlatformOrder) {
  const auto jobs = monid_jobs::jobs_from_brand("c7", "@insta", "tw", "  ", "https://site.com/about",
                                                "https://www.linkedin.com/company/acme", "fb");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& job : jobs) {
    seen.emplace_back(job.platform, job.handle);
    EXPECT_EQ(job.client, "c7");
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"instagram", "insta"}, {"twitter", "tw"}, {"linkedin", "acme"},
                      {"facebook", "fb"}, {"website", "site.com"}}));
}

TEST(SocialCaptures, PlatformAndHandleOfACall) {
  // X counts as a path segment of its own, not as a letter in a word: "v1/X/user" gives twitter,
  // "xavier" gives nothing. Case is ignored, as "apify/Instagram-Profile" shows.
  const std::pair<std::string, Opt> platforms[] = {
      {"apify/Instagram-Profile", "instagram"}, {"v1/X/user", "twitter"},
      {"twitter-scraper", "twitter"},          {"youtube/channel", "youtube"},
      {"linkedin/company", "linkedin"},        {"facebook/page", "facebook"},
      {"brand-retrieval", "website"},          {"site-scrape", "website"},
      {"tiktok/profile", std::nullopt},        {"xavier", std::nullopt},
  };
  for (const auto& [endpoint, platform] : platforms)
    EXPECT_EQ(monid_persist::platform_from_endpoint(endpoint), platform) << endpoint;

  // Nested arguments come before top-level ones, so "in-body" beats "top". A candidate that is
  // empty once cleaned, or is no string, is passed over: username "@" yields to handle "h2", and
  // handle 7 to the url. A name under "query" is not looked at, and arguments that are an array
  // give none.
  const std::pair<Json, Opt> handles[] = {
      {Json::parse(R"({"input":{"queryParams":{"username":"  @@nine"}}})"), "nine"},
      {Json::parse(R"({"input":{"queryParams":{"username":"@","handle":"h2"}}})"), "h2"},
      {Json::parse(R"({"username":"top","input":{"body":{"website":"site.com"}}})"), "site.com"},
      {Json::parse(R"({"body":{"username":"in-body"},"username":"top"})"), "in-body"},
      {Json::parse(R"({"input":{"pathParams":{"channel":"UC1"}},"handle":"top"})"), "UC1"},
      {Json::parse(R"({"input":"text","handle":"top"})"), "top"},
      {Json::parse(R"({"query":{"username":"not-here"}})"), std::nullopt},
      {Json::parse(R"({"handle":7,"url":" https://a.example "})"), "https://a.example"},
      {Json::parse(R"(["username"])"), std::nullopt},
  };
  for (const auto& [args, handle] : handles)
    EXPECT_EQ(monid_persist::handle_from_args(args), handle) << args.dump();
}

// A signed-in data root with the owner u1 and the organisation o1, whose outbox rows are read
// back from the queue file.
class SocialCaptureEmit : public test::TempRootTest {
 protected:
  SocialCaptureEmit() {
    test::sign_in_for_sync();
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
    EXPECT_TRUE(identity::set_local_account_owner("u1"));
    // The observer counts the drains that are kicked, which lets a test tell a capture that was
    // queued from one that was dropped.
    brelm_outbox::set_flush_observer_for_testing(
        [this](const ResearchContext&, const CancelToken&) { ++kicks; });
  }
  ~SocialCaptureEmit() override {
    // The wait has to come first: the observer holds a pointer to this fixture, and a task still
    // running could call it after the fixture is gone.
    wait_research_tasks_for_testing();
    brelm_outbox::set_flush_observer_for_testing(nullptr);
    // This setting outlives the fixture, so it is put back here and no test hands its value to the
    // next.
    brelm_outbox::set_row_bytes_for_testing(std::nullopt);
  }
  // Captures with the generation of the moment, so a test should store its entity id before it
  // calls this; the context keeps what it read then.
  static ResearchContext context() {
    auto captured = ResearchContext::capture(account_boundary::generation());
    EXPECT_TRUE(captured) << captured.error().message();
    return std::move(*captured);
  }
  // The queue holds one JSON value per line, and a missing file counts as an empty queue. A line
  // that does not parse throws and fails the test.
  static std::vector<Json> rows() {
    std::vector<Json> out;
    const fs::path queue = brelm_outbox::queue_path();
    if (!fs::exists(queue)) return out;
    std::string line;
    std::istringstream in(test::slurp(queue));
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  // Atomic because the observer may be called from a background task while the test thread owns
  // the fixture.
  std::atomic<int> kicks{0};
};

TEST_F(SocialCaptureEmit, ARunBecomesOneQueuedCaptureAndADrain) {
  // Must precede context(), since the entity is read at capture; it comes back as zorv_client_id
  // in each row.
  ASSERT_TRUE(set_current_entity_id("c7"));
  const Json args = Json::parse(R"({"provider":"apify","endpoint":"Instagram/profile","input":{"body":{"username":"@nine"}}})");
  // The run id is "id" if that key is there, otherwise "runId". An "id" that is no string does not
  // fall back: id 7 beside "r-9" gives none. A response that is an array is still queued, without
  // a run id.
  const struct {
    Json response;
    Opt run_id;
  } cases[] = {
      {Json::parse(R"({"id":7,"runId":"r-9","status":"COMPLETED"})"), std::nullopt},
      {Json::parse(R"({"runId":"r-9"})"), "r-9"},
      {Json::parse(R"({"id":"r-1","runId":"r-9"})"), "r-1"},
      {Json::array({1}), std::nullopt},
  };
  const ResearchContext c = context();
  for (const auto& row : cases) monid_persist::emit_from_run(c, "apify", "Instagram/profile", args, row.response, true);
  // Rows enter the queue in background tasks, so the file is read only after these have finished.
  wait_research_tasks_for_testing();
  const auto queued = rows();
  // Fatal, because the loop below uses the same index for the queued rows and the cases; it also
  // relies on the rows standing in the order of the calls.
  ASSERT_EQ(queued.size(), std::size(cases));
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queued[i]["kind"], "capture");
    EXPECT_EQ(queued[i]["org_id"], "o1");
    const Json& capture = queued[i]["capture"];
    EXPECT_EQ(capture["platform"], "instagram");
    EXPECT_EQ(capture["provider"], "apify");
    EXPECT_EQ(capture["endpoint"], "Instagram/profile");
    EXPECT_EQ(capture["handle"], "nine");
    EXPECT_EQ(capture["args"], args);
    EXPECT_EQ(capture["args_hash"], fastmoss_persist::args_hash(args));
    EXPECT_EQ(capture["response"], cases[i].response);
    EXPECT_EQ(capture["http_ok"], true);
    // Json() is null, so a missing run id is expected as a null value in the capture.
    EXPECT_EQ(capture["run_id"], cases[i].run_id ? Json(*cases[i].run_id) : Json());
    EXPECT_EQ(capture["zorv_client_id"], "c7");
  }
  // Both captures carry the same arguments and so the same hash; the delivery id is what tells
  // them apart.
  EXPECT_NE(queued[0]["delivery_id"], queued[1]["delivery_id"]);
  EXPECT_EQ(kicks.load(), static_cast<int>(std::size(cases)));
  // Reordered arguments hash alike.
  EXPECT_EQ(fastmoss_persist::args_hash(Json::parse(R"({"b":{"y":1,"x":2},"a":[1]})")),
            fastmoss_persist::args_hash(Json::parse(R"({"a":[1],"b":{"x":2,"y":1}})")));
}

// The queue is filled to the limit of 200 with jobs for distinct handles, h0 to h199, so the next
// capture is the one too many. It is dropped with a warning and without an error to the caller.
TEST_F(SocialCaptureEmit, AFullWorkspaceDropsTheCaptureWithAWarningAndNoDrain) {
  std::vector<brelm_outbox::BrelmOutboxPayload> full;
  for (int i = 0; i < 200; ++i)
    full.emplace_back(monid_jobs::MonidJobRequest{"instagram", "h" + std::to_string(i), "c7"});
  ASSERT_TRUE(brelm_outbox::push_payloads(context(), std::move(full)));
  // Taken after filling, so the comparison at the end shows that the refused capture neither added
  // a row nor pushed out or rewrote an older one.
  const std::string before = test::slurp(brelm_outbox::queue_path());
  test::LogCapture log(std::string(monid_persist::kLogTarget), spdlog::level::warn);
  monid_persist::emit_from_run(context(), "catalog", "discover", Json{{"query", "tea"}},
                               Json{{"results", Json::array()}}, true);
  wait_research_tasks_for_testing();
  EXPECT_NE(log.text().find("Monid capture could not enter the durable outbox: Brelm outbox is full "
                            "for this workspace (200)"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(test::slurp(brelm_outbox::queue_path()), before);
  // Zero covers both steps: push_payloads queues without kicking a drain, and a dropped capture
  // kicks none either.
  EXPECT_EQ(kicks.load(), 0);
}

// Blank text and a lone "@" clean down to nothing, so no job is made and the queue file is not
// even created. The call still succeeds and kicks exactly one drain, unlike the dropped capture
// above.
TEST_F(SocialCaptureEmit, EnqueueWithoutAUsableLinkStillKicksADrain) {
  ASSERT_TRUE(monid_jobs::enqueue(context(), "c7", "  ", std::nullopt, "@", std::nullopt,
                                  std::nullopt, std::nullopt));
  wait_research_tasks_for_testing();
  EXPECT_FALSE(fs::exists(brelm_outbox::queue_path()));
  EXPECT_EQ(kicks.load(), 1);
}

}  // namespace
}  // namespace zorv::research
