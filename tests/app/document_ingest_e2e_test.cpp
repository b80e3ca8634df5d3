// A document learned through the running application: a client made and a short text added with
// `zorv invoke`, against a scripted model and embedding service on loopback. The add answers the
// document as pending; within a few seconds the list shows it ingested with its item count, and
// the client's profile holds the facts folded from "doc:<name>".

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/fake_http.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::FakeHttpServer;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;

// The scripted server stands in for the provider: it tells requests apart by method and path
// alone, so the same answers serve however often the application asks.
class DocumentIngestEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip in the base `SetUp` ends only that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    srv_.set_fallback([](const RecordedRequest& req) {
      if (req.method == "GET") {
        FakeResponse r = FakeResponse::text(200, R"({"data":[]})");
        r.content_type = "application/json";
        return r;
      }
      if (req.path.ends_with("/embeddings")) {
        FakeResponse r = FakeResponse::text(200, R"({"data":[{"embedding":[0.1,0.2,0.3]}]})");
        r.content_type = "application/json";
        return r;
      }
      // Two items, which is where the count of 2 in the final state comes from.
      const std::string items =
          R"([{"kind":"palette","text":"Warm terracotta and sand tones lead every moodboard.","importance":0.8},)"
          R"({"kind":"tone","text":"Copy stays calm and plain-spoken.","importance":0.6}])";
      FakeResponse r;
      r.content_type = "text/event-stream";
      // The items travel as a string inside the event's JSON, so `dump` escapes their quotes. One
      // chunk carries the whole reply and [DONE] closes the stream.
      r.body.push_back({"data: " + Json{{"choices", {{{"delta", {{"content", items}}}}}}}.dump() + "\n\ndata: [DONE]\n\n"});
      return r;
    });
  }
  Json answer(const std::string& name, const Json& args = Json::object()) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    // Parsing without exceptions: output that is not JSON gives a discarded value, and the test
    // fails on its own checks.
    return Json::parse(r.out, nullptr, false);
  }
  FakeHttpServer srv_;
};

TEST_F(DocumentIngestEndToEnd, AnAddedTextBecomesIngestedWithItsItems) {
  Json settings = answer("get_settings");
  settings["ai_provider"] = "zhipu";
  settings["provider_base_urls"] = {{"zhipu", srv_.url("/zhipu")}};
  // Written before the instance starts, so that it finds the provider and the loopback address in
  // place.
  std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
  start_instance();
  // The inner call runs first, so the key is sent with the generation that is current at that
  // moment.
  answer("test_provider_key_cmd", {{"provider", "zhipu"}, {"key", "zk-live-test"},
                                   {"expectedAccountGeneration", answer("account_generation_cmd")}});

  const Json client = answer("create_client", {{"name", "Acme"}, {"monogram", "A"}, {"color", "#aa5500"}});
  const std::string id = client.at("id");
  const std::string notes = "Moodboards lean on terracotta and sand. Copy is calm.";
  const Json added = answer("add_client_document_cmd",
                            {{"clientId", id}, {"fileName", "moodboard-notes.txt"},
                             {"data", Json(std::vector<unsigned char>(notes.begin(), notes.end()))}});
  ASSERT_EQ(added.size(), 1u) << added.dump();
  EXPECT_EQ(added[0]["ingest"]["state"], "pending");

  Json listed;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < limit) {
    listed = answer("list_client_documents_cmd", {{"clientId", id}});
    // Any state but pending ends the wait, a failure too, so a failed ingest is reported at once
    // and not after 20 seconds.
    if (listed.is_array() && !listed.empty() && listed[0]["ingest"]["state"] != "pending") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["ingest"], Json::parse(R"({"state":"ingested","items":2,"reason":null})")) << listed.dump();

  const Json detail = answer("get_client_detail", {{"id", id}});
  bool from_doc = false;
  // One fact from the document is enough; a fact without a source counts as an empty one and is
  // passed over.
  for (const Json& fact : detail["profile"]["facts"]) from_doc = from_doc || fact.value("source", "") == "doc:moodboard-notes.txt";
  EXPECT_TRUE(from_doc) << detail["profile"].dump();
}

}  // namespace
}  // namespace zorv::app
