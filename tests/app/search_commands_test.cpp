// semantic_search_cmd through the dispatcher, against a fake Zhipu embeddings endpoint on
// 127.0.0.1: the number of triples, what an empty embedding answers (without reading the index),
// the weight of importance, and the errors of an index that cannot be read. search_content_cmd's
// answer bytes and argument checks.
#include "app/search_commands.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/thread_records.hpp"
#include "json/json.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/vectordb.hpp"
#include "orchestrator/orchestrator.hpp"
#include "registry/registry_cache.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

// Runs the two search commands through a command harness and checks the answer text as well as the
// parsed value. For the semantic search, tests write vector entries to disk and a loopback server
// supplies the query's embedding; its handler builds each fallback reply from a status and a
// vector that the tests change between calls. Those two fields are shared with the server's
// thread, so they are read and written under one mutex. The content search needs no service: its
// fixture lays out registry, thread and comment files, and the expected scores are computed by
// Python.
Context search_context() {
  Context c;
  c.orchestrator = std::make_shared<orchestrator::Orchestrator>();
  return c;
}

class SemanticSearchCmd : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    llm::BaseTable bases;
    // Each provider gets its own path on the fake, so a request stays on loopback whichever
    // provider the settings name.
    for (auto p : llm::kProviders) bases[p] = srv.url("/" + std::string(p.name()));
    llm::set_default_bases(bases);
    settings({{"ai_provider", "zhipu"}});
    secret("zhipu_api_key", "zk-search");
    // The vector is spliced into the body as raw text, not as a quoted string. "[1, 0, 0]" gives a
    // valid reply, and text that is not JSON spoils the whole body, which one test relies on.
    srv.set_fallback([this](const RecordedRequest&) {
      std::lock_guard lock(mu);
      return FakeResponse::text(status, "{\"data\":[{\"embedding\":" + vector + "}]}");
    });
    register_search_commands(harness.dispatcher());
  }
  void TearDown() override {
    // The bases are set through a free function and outlive the fixture; left in place, they would
    // point later tests at a server that is gone.
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  // Both fields change under one lock, so a reply cannot pair the new status with the old vector.
  void embedding(int code, std::string values) {
    std::lock_guard lock(mu);
    status = code;
    vector = std::move(values);
  }
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
  // calling test carries on.
  void index(const std::string& id, std::vector<vectordb::VectorEntry> entries) const {
    std::filesystem::create_directories(root() / "clients" / id);
    ASSERT_TRUE(vectordb::save_store(id, vectordb::VectorStore{std::move(entries)}));
  }
  // The text is derived from the id, so an answer triple shows at once whether id and text belong
  // to the same entry.
  static vectordb::VectorEntry entry(std::string id, std::vector<float> v, float importance) {
    return {id, "text " + id, "note", std::move(v), importance, "2026-01-01T00:00:00+00:00"};
  }
  test::CommandAnswer search(const Json& args) { return harness.call("semantic_search_cmd", args); }

  // Members are destroyed in reverse order: the server goes before the mutex, status and vector
  // that its handler uses.
  std::mutex mu;
  int status = 200;
  std::string vector = "[1, 0, 0]";
  FakeHttpServer srv;  // after what its handler uses
  test::CommandHarness harness{search_context()};
};

TEST_F(SemanticSearchCmd, AnswersTriplesBestFirst) {
  std::vector<vectordb::VectorEntry> entries;
  // Against the query [1, 0, 0] the cosine is 1/sqrt(1 + 0.01n²), so scores fall as n grows: 1 for
  // m0, about 0.995 for m1 and 0.857 for m6.
  for (int n = 0; n < 7; ++n) entries.push_back(entry("m" + std::to_string(n), {1, 0.1F * n, 0}, 1));
  // A perfect cosine with importance 0 scores only 0.5, which puts this entry behind m0 to m6 and
  // out of the lists checked below.
  entries.push_back(entry("half", {1, 0, 0}, 0));
  entries.push_back(entry("full", {1, 0, 0}, 1));
  entries.push_back(entry("far", {0, 0, 1}, 1));
  index("c1", entries);

  const auto top = search({{"clientId", "c1"}, {"query", "soft window light"}, {"topK", 3}});
  ASSERT_TRUE(top.ok) << top.text;
  ASSERT_EQ(top.value.size(), 3u);
  // m0 and full tie at 1.0 and are expected in the order they were stored. The prefix stops inside
  // m1's score, 0.99503..., so its last digits are not pinned.
  EXPECT_TRUE(top.text.starts_with(R"([["m0","text m0",1.0],["full","text full",1.0],["m1","text m1",0.99)"))
      << top.text;
  EXPECT_LT(top.value[2][2].get<double>(), 1.0);
  const auto body = Json::parse(srv.requests().back().body);
  EXPECT_EQ(body["input"], "soft window light");
  EXPECT_EQ(srv.requests().back().header("Authorization"), "Bearer zk-search");

  // Without topK the answer holds five entries, although more than five score above 0.8.
  const auto five = search({{"clientId", "c1"}, {"query", "q"}});
  ASSERT_TRUE(five.ok) << five.text;
  EXPECT_EQ(five.value.size(), 5u);
  // A topK of 0 is taken literally and does not fall back to five.
  const auto none = search({{"clientId", "c1"}, {"query", "q"}, {"topK", 0}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text, "[]");

  // The same cosine at importance 1 and 0: twice the score.
  index("c2", {entry("low", {0, 2, 0}, 0), entry("high", {0, 1, 0}, 1)});
  // The query and both entries point the same way with lengths 3, 2 and 1, so each cosine is 1 and
  // only importance separates the scores. The entry stored first has to come out second.
  embedding(200, "[0, 3, 0]");
  const auto weighted = search({{"clientId", "c2"}, {"query", "q"}});
  ASSERT_TRUE(weighted.ok) << weighted.text;
  EXPECT_EQ(weighted.text, R"([["high","text high",1.0],["low","text low",0.5]])");

  // Nothing above the threshold: an empty list, not an error.
  embedding(200, "[0, 0, -1]");
  // In c1 only "far" has a third component, so it scores a cosine of -1 and the others 0.
  const auto below = search({{"clientId", "c1"}, {"query", "q"}});
  ASSERT_TRUE(below.ok) << below.text;
  EXPECT_EQ(below.text, "[]");
}

TEST_F(SemanticSearchCmd, WithoutAVectorTheIndexIsNotRead) {
  // An id no index could have answers [] when the service gives no vector: the index was not
  // read. Once a vector comes back, the same id is the path check's error.
  embedding(401, "[]");
  const auto empty = search({{"clientId", "../c1"}, {"query", "q"}});
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, "[]");
  embedding(200, "[1, 0, 0]");
  const auto invalid = search({{"clientId", "../c1"}, {"query", "q"}});
  ASSERT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.value["kind"], "io") << invalid.text;
  EXPECT_NE(invalid.text.find("Invalid name"), std::string::npos) << invalid.text;
  EXPECT_FALSE(std::filesystem::exists(root() / "clients" / "c1"));

  // A reply that is not JSON is the command's error.
  {
    // Only the vector changes, and the status stays 200, so the failure comes from the body. The
    // block ends the lock before the search: the handler takes the same mutex, and a search made
    // while holding it would wait for a reply that could not be built.
    std::lock_guard lock(mu);
    vector = "not json";
  }
  const auto broken = search({{"clientId", "c1"}, {"query", "q"}});
  ASSERT_FALSE(broken.ok);
  EXPECT_EQ(broken.value["kind"], "json") << broken.text;
}

// search_content_cmd over a data root laid out here: the answer's bytes, scores as Python's
// numpy.float32 prints them, and the dispatcher's checks of the declared arguments.
class ContentSearchCmd : public test::TempRootTest {
 protected:
  void SetUp() override {
    types::Registry reg;
    types::Project p;
    p.id = "p1";
    p.title = "Spring Shoot";
    p.status = "Active";
    reg.projects.push_back(p);
    write(root() / "registry.json", zorv::json::to_pretty(reg));
    // The file was written behind the registry module's back, so a registry cached by an earlier
    // test has to be dropped.
    registry::forget_registry_cache();
    const std::vector<chat::ChatThread> rows{chat::ChatThread{
        .id = "th1", .project_id = "p1", .scope = "project", .title = "Lookbook plans",
        .created_at = "2026-01-01T00:00:00Z"}};
    write(root() / "projects" / "p1" / "chats" / ".threads.json", zorv::json::to_pretty(rows));
    // The extra pair of braces makes "comments" an array holding one object instead of the object
    // itself.
    const Json comments = {{"comments",
                            {{{"id", "k1"}, {"user_id", "u1"}, {"user_name", "Ann"}, {"target_type", "asset"},
                              {"target_id", "a1"}, {"text", "the lookbook is late"},
                              {"timestamp", "2026-01-01T00:00:00Z"}}}}};
    write(root() / "projects" / "p1" / "comments.json", comments.dump(2));
    register_search_commands(harness.dispatcher());
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    test::spit(path, bytes);
  }
  test::CommandHarness harness;
};

TEST_F(ContentSearchCmd, AnswersHitsWithShortestFloatScores) {
  // The sums are made in float32 step by step, because rounding once from double could print other
  // digits. They come to about 2.82 for the chat and 1.9 for the comment.
  const std::string scores = test::python_oracle(R"PY(
import numpy as np
f = np.float32
print(str(f(f(8) / f(14) + f(1.75)) + f(0.5)))
print(str(f(8) / f(20) + f(1.5)))
)PY", "");
  const std::size_t cut = scores.find('\n');
  ASSERT_NE(cut, std::string::npos) << scores;
  const std::string chat_score = scores.substr(0, cut);
  // The 2 taken off covers both newlines: for "2.8\n1.9\n" the size is 8 and cut is 3, which
  // leaves 3 characters.
  const std::string comment_score = scores.substr(cut + 1, scores.size() - cut - 2);

  // The query has spaces around it and a capital, yet must match "lookbook" in the comment. The
  // scopes name comments first, but the chat leads the answer with its higher score.
  const auto answer = harness.call("search_content_cmd", {{"query", " Lookbook "}, {"scopes", {"comments", "chats"}}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text,
            R"([{"kind":"chat","project_id":"p1","thread_id":"th1","title":"Lookbook plans · Spring Shoot",)"
            R"("snippet":"Lookbook plans","score":)" + chat_score +
                R"(},{"kind":"comment","project_id":"p1","item_id":"k1","target":"asset",)"
                R"("title":"Ann · Spring Shoot","snippet":"the lookbook is late","score":)" +
                comment_score + "}]");

  // An empty scope list is a valid argument and gives an empty answer, unlike a missing one below.
  const auto none = harness.call("search_content_cmd", {{"query", "l"}, {"scopes", Json::array()}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text, "[]");

  // In turn: scopes missing, query missing, scopes as a plain string, and scopes holding a number.
  for (const Json& args : {Json{{"query", "lookbook"}}, Json{{"scopes", Json::array()}},
                           Json{{"query", "lookbook"}, {"scopes", "chats"}},
                           Json{{"query", "lookbook"}, {"scopes", {1}}}}) {
    const auto refused = harness.call("search_content_cmd", args);
    EXPECT_FALSE(refused.ok) << args.dump();
    // A "not available" answer would also be a failure, so without this check the loop could pass
    // without the arguments having been looked at.
    EXPECT_EQ(refused.text.find("not available"), std::string::npos) << refused.text;
  }
}

}  // namespace
}  // namespace zorv::app
