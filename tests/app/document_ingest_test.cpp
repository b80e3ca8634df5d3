// The document ingest against a loopback model and embedding service: the events, marks, feed,
// index, sync operations and activity of whole runs (a table); the requests as the model
// received them (the text cut on a character, PDF page images beside pdfimages, the text model
// for other files); the two prompts byte for byte; an account switch inside a document; two
// overlapping runs on one document; the store failures a run goes on through; and a shutdown
// during the model call.

#include "app/document_ingest.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/distill_lock.hpp"
#include "memory/embeddings.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/profile.hpp"
#include "memory/revisions.hpp"
#include "memory/vectordb.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/brain_fakes.hpp"
#include "support/doc_fixtures.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/neighbour_services_fake.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// `SetUp` installs this generation, `run` passes it on and the expected events contain it, so the
// three have to agree.
constexpr std::uint64_t kGen = 57;

// A whole model reply in one streamed chunk, followed by the end mark.
test::FakeResponse sse_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

// `n` items of kinds "palette", "tone", ... with texts naming the document.
std::string items_reply(const std::string& tag, int n) {
  // With tag "a" and n = 3 the texts are "a fact 0", "a fact 1" and "a fact 2", of kinds palette,
  // tone, palette. `RunsTable` relies on the text starting with the tag; n = 0 gives "[]".
  Json items = Json::array();
  for (int i = 0; i < n; ++i)
    items.push_back({{"kind", i % 2 ? "tone" : "palette"}, {"text", tag + " fact " + std::to_string(i)}, {"importance", 0.5}});
  return items.dump();
}

// The document a chat request is about: the name in its user text's opening line.
std::string document_of(const Json& body) {
  for (const Json& m : body.value("messages", Json::array())) {
    if (m.value("role", "") != "user" || !m["content"].is_array()) continue;
    const std::string text = m["content"][0].value("text", "");
    // For `Document "a.txt" uploaded` this yields a.txt. Without a quote `open` is npos, `open +
    // 1` wraps to 0 and the second search finds nothing either, so the test below rejects both.
    const std::size_t open = text.find('"');
    const std::size_t close = text.find('"', open + 1);
    if (open != std::string::npos && close != std::string::npos) return text.substr(open + 1, close - open - 1);
  }
  return {};
}

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they are
// for the prompt comparison.
std::string slurp_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whole runs against the loopback server. Requests arrive in `answer`, which records the chat and
// picks a reply by document name, while a window listener records the events. A test fills
// `replies_`, stores documents, starts a run and compares what was recorded with what the stores
// hold. `hold`, `wait_chats` and `release` stop a run inside its model call, so that something
// else can happen there.
class DocumentIngestTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // A shutdown makes later starts do nothing, so starts are allowed again before each test.
    reopen_ingest_tasks_for_testing();
    account_boundary::set_generation_for_testing(kGen);
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    vectordb::set_openai_embeddings_url_for_testing(srv.url("/embeddings"));
    ::setenv("OPENAI_API_KEY", "sk-ingest", 1);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    types::Registry r;
    // The client belongs to o1, which is also the active organisation, and the talent to o2. An
    // activity entry for the talent in o2 therefore shows that the entity's own organisation is
    // used, not the active one.
    for (const char* org : {"o1", "o2"}) r.orgs.push_back(types::Org{org, org, "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Client";
    c.org_id = "o1";
    r.clients.push_back(c);
    types::Talent t;
    t.id = "t1";
    t.name = "Talent";
    t.org_id = "o2";
    r.talents.push_back(t);
    registry::save_registry_unchecked(r);
    workspace::NeighbourServices services;
    // Reads the registry from disk at each call, so a test that breaks the file is noticed by a
    // run already set up.
    services.load_registry = [] { return workspace::Fallible<types::Registry>(registry::load_registry()); };
    neighbours_.emplace(std::move(services));

    window_ = app_.create_window(shell::WindowConfig{});
    // Events are kept as name, space and payload. Parsing and dumping the payload again sorts its
    // keys, so the strings match those built by `progress` and `analyzed`.
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + Json::parse(payload).dump());
    });
    srv.set_fallback([this](const test::RecordedRequest& req) { return answer(req); });
  }
  void TearDown() override {
    // The hold goes first: a request still waiting in `answer` could keep its run, and with it the
    // wait on the next line, going for up to 20 seconds.
    release();
    wait_ingest_tasks_for_testing();
    shutdown_ingest_tasks();
    reopen_ingest_tasks_for_testing();
    srv.stop();
    neighbours_.reset();
    // This and the base table are set for the whole process, so they are put back for the tests
    // that follow.
    vectordb::set_openai_embeddings_url_for_testing(std::nullopt);
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // Embedding requests are answered before the lock and are not recorded, so `chats_` holds model
  // calls alone. A chat is recorded before it is held, which lets `wait_chats` return while the
  // call is still open.
  test::FakeResponse answer(const test::RecordedRequest& req) {
    if (req.path.ends_with("/embeddings")) {
      if (embeddings_fail_) return test::FakeResponse::text(500, "down");
      test::FakeResponse r = test::FakeResponse::text(200, R"({"data":[{"embedding":[0.25,0.5,0.75]}]})");
      r.content_type = "application/json";
      return r;
    }
    const Json body = Json::parse(req.body, nullptr, false);
    const std::string doc = document_of(body);
    std::unique_lock lock(mu_);
    chats_.push_back(body);
    ++chat_count_;
    arrived_.notify_all();
    // Waiting gives up the lock, so events and the accessors go on meanwhile. The limit keeps a
    // test that never releases from hanging.
    if (doc == held_doc_) arrived_.wait_for(lock, 20s, [&] { return released_; });
    const auto it = replies_.find(doc);
    // A document without a scripted reply gets an empty list of items, which is a valid answer and
    // not a failure.
    if (it == replies_.end()) return sse_reply("[]");
    // The prefix alone decides: whatever follows "HTTP ", the status sent is 400.
    if (it->second.starts_with("HTTP ")) return test::FakeResponse::text(400, "refused");
    return sse_reply(it->second);
  }
  // To be called before the run starts, or the request may already have passed.
  void hold(const std::string& doc) {
    std::lock_guard lock(mu_);
    held_doc_ = doc;
    released_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    // Held requests and `wait_chats` sleep on the same condition, so all are woken and each checks
    // its own predicate.
    arrived_.notify_all();
  }
  // True once at least `n` chats have arrived since the count was last reset, false after 20
  // seconds.
  bool wait_chats(std::size_t n) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, 20s, [&] { return chat_count_ >= n; });
  }
  std::vector<Json> chats() {
    std::lock_guard lock(mu_);
    return chats_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  static void add(const std::string& entity, const std::string& name, const std::string& bytes) {
    // A failed assertion here returns from `add` only; the test itself goes on.
    ASSERT_TRUE(clients::add_client_document(entity, name, bytes, std::nullopt)) << name;
  }
  // "state items reason" per document, in list order.
  static std::vector<std::string> states(const std::string& entity = "c1") {
    std::vector<std::string> out;
    auto listed = clients::list_client_documents(entity);
    // A list that cannot be read gives no lines, so the comparison fails on the difference.
    if (!listed) return out;
    for (const types::ClientDocument& d : *listed) {
      const Json ingest = Json::parse(json::to_compact(*d.ingest));
      out.push_back(d.name + " " + ingest["state"].get<std::string>() + " " + std::to_string(ingest["items"].get<int>()) +
                    (ingest["reason"].is_string() ? " " + ingest["reason"].get<std::string>() : ""));
    }
    return out;
  }
  // A feed that cannot be read counts as empty. The failing append in
  // `StoreFailuresTheRunGoesOnThrough`, where a folder lies in the feed's place, is expected to
  // show 0 rows this way.
  static std::vector<types::MemoryItem> feed(const std::string& entity = "c1") {
    return memory::read_memory_feed(entity).value_or(std::vector<types::MemoryItem>{});
  }
  // An index that does not load counts as 0 entries, the same as an empty one.
  static std::size_t indexed(const std::string& entity = "c1") {
    auto store = vectordb::load_store(entity);
    return store ? store->entries.size() : 0;
  }
  // No log file and a log without entries both end up as no match in the caller's search.
  std::string activity(const std::string& org) const {
    const fs::path p = root() / "activity" / (org + ".jsonl");
    return fs::exists(p) ? slurp_text(p) : std::string();
  }
  std::size_t ops(const std::string& op) const {
    std::size_t n = 0;
    for (const test::BrainOpCall& call : ops_->calls()) n += call.op == op;
    return n;
  }
  // Runs on the calling thread and returns when the run has ended, with a fixed user and
  // generation. Tests of starting and shutting down use `spawn_document_ingest` instead.
  void run(const std::string& entity = "c1") {
    const shell::AppHandle handle = app_.handle();
    run_document_ingest(&handle, entity, "u1", kGen);
  }
  // The event sent before a document carries its name and the number finished so far; the closing
  // one has a null name. For three documents: a.txt 0 of 3, b.txt 1 of 3, c.txt 2 of 3, null 3 of
  // 3.
  static std::string progress(const std::string& entity, std::optional<std::string> name, int done, int total) {
    return "doc-ingest " + Json{{"clientId", entity},
                                {"name", name ? Json(*name) : Json(nullptr)},
                                {"done", done},
                                {"total", total},
                                {"accountGeneration", kGen},
                                {"accountUserId", "u1"}}.dump();
  }
  // Follows the closing progress event, and in the table is expected just where a run stored
  // items.
  static std::string analyzed(const std::string& entity) {
    return "brand-analyzed " +
           Json{{"clientId", entity}, {"accountGeneration", kGen}, {"accountUserId", "u1"}}.dump();
  }

  test::FakeHttpServer srv;
  test::InstalledBrainOps ops_;
  std::optional<test::ScopedNeighbourServices> neighbours_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app_{rt_, shell::Plugins{}};
  std::shared_ptr<shell::Window> window_;
  // Guards what the server and listener threads share with the test: events, chats, their count
  // and the hold.
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> events_;
  std::vector<Json> chats_;
  std::size_t chat_count_ = 0;
  std::map<std::string, std::string> replies_;
  std::string held_doc_;
  // True from the start: `held_doc_` is empty then, and a request in which no name is found would
  // otherwise match it and wait.
  bool released_ = true;
  bool embeddings_fail_ = false;
};

TEST_F(DocumentIngestTest, RunsTable) {
  struct Case {
    const char* name;
    std::string entity;
    std::function<void()> arrange;
    std::vector<std::string> events;
    std::vector<std::string> states;
    // Also the number expected in the index and of memory_add operations, as the three go together
    // in these cases.
    std::size_t feed;
    std::size_t chats;
    // The organisation whose activity log gets the entry; "" for none.
    std::string activity_org;
  };
  // 2 + 1 + 3 items make the feed of 6. The lambda runs as a case's `arrange`, after the stores
  // have been emptied.
  const auto three = [&] {
    add("c1", "a.txt", "Alpha brief");
    add("c1", "b.txt", "Beta brief");
    add("c1", "c.txt", "Gamma brief");
    replies_ = {{"a.txt", items_reply("a", 2)}, {"b.txt", items_reply("b", 1)}, {"c.txt", items_reply("c", 3)}};
  };
  // Used for the failing case too: a failed document still moves the count on, so the events are
  // the same.
  const std::vector<std::string> three_events = {
      progress("c1", "a.txt", 0, 3), progress("c1", "b.txt", 1, 3), progress("c1", "c.txt", 2, 3),
      progress("c1", std::nullopt, 3, 3), analyzed("c1")};
  const std::vector<Case> cases = {
      {"three succeed", "c1", three, three_events, {"a.txt ingested 2", "b.txt ingested 1", "c.txt ingested 3"}, 6, 3, "o1"},
      {"the second fails", "c1",
       [&] {
         three();
         // Replaces the reply `three` has just set, so the order matters. The feed is then 2 + 3 =
         // 5.
         replies_["b.txt"] = "HTTP 400";
       },
       three_events, {"a.txt ingested 2", "b.txt failed 0 ingest_error", "c.txt ingested 3"}, 5, 3, "o1"},
      {"a reply of []", "c1",
       [&] {
         add("c1", "a.txt", "Alpha brief");
         // The model was asked but had nothing to say: the document is marked empty, and neither
         // the analysed event nor an activity entry follows.
         replies_ = {{"a.txt", "[]"}};
       },
       {progress("c1", "a.txt", 0, 1), progress("c1", std::nullopt, 1, 1)}, {"a.txt empty 0"}, 0, 1, ""},
      {"nothing to read", "c1", [&] { add("c1", "pic.png", "\x89PNG"); },
       {progress("c1", std::nullopt, 0, 0)}, {"pic.png skipped 0 image"}, 0, 0, ""},
      {"no key: none can be used", "c1",
       [&] {
         ::unsetenv("OPENAI_API_KEY");
         add("c1", "a.txt", "Alpha");
         // Without a key no document is begun: both are marked failed, one event reports 0 of 2
         // and the model is not called.
         add("c1", "b.txt", "Beta");
       },
       {progress("c1", std::nullopt, 0, 2)}, {"a.txt failed 0 no_api_key", "b.txt failed 0 no_api_key"}, 0, 0, ""},
      {"no key: the hosted route's blank key", "c1",
       [&] {
         ::unsetenv("OPENAI_API_KEY");
         // Being signed in changes the route but still gives no usable key, so the outcome is the
         // same as above.
         signed_in();
         add("c1", "a.txt", "Alpha");
       },
       {progress("c1", std::nullopt, 0, 1)}, {"a.txt failed 0 no_api_key"}, 0, 0, ""},
      {"a talent", "t1",
       [&] {
         add("t1", "card.txt", "Comp card");
         replies_ = {{"card.txt", items_reply("card", 2)}};
       },
       {progress("t1", "card.txt", 0, 1), progress("t1", std::nullopt, 1, 1), analyzed("t1")}, {"card.txt ingested 2"}, 2,
       1, "o2"},
      {"an id in neither list", "x9",
       [&] {
         // Neither a client nor a talent: the document is learned all the same, with the client
         // prompt, but there is no organisation to log the activity in.
         add("x9", "n.txt", "Notes");
         replies_ = {{"n.txt", items_reply("n", 1)}};
       },
       {progress("x9", "n.txt", 0, 1), progress("x9", std::nullopt, 1, 1), analyzed("x9")}, {"n.txt ingested 1"}, 1, 1, ""},
      {"the registry unreadable at the end", "c1",
       [&] {
         add("c1", "a.txt", "Alpha");
         replies_ = {{"a.txt", items_reply("a", 1)}};
         for (const auto& e : fs::directory_iterator(root()))
           if (e.path().filename().string().starts_with("registry")) fs::remove_all(e.path());
         // Leaves a broken file as the only one whose name starts with "registry". The loop does
         // not write the registry again, so a case that needs an organisation has to come before
         // this one.
         test::spit(root() / "registry.json", "{ not json");
       },
       {progress("c1", "a.txt", 0, 1), progress("c1", std::nullopt, 1, 1), analyzed("c1")}, {"a.txt ingested 1"}, 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("OPENAI_API_KEY", "sk-ingest", 1);
    // Undoes the sign-in of an earlier case, as the line above restores the key that some cases
    // remove.
    llm::set_sync_config_slot({});
    fs::remove_all(root() / "clients");
    fs::remove_all(root() / "activity");
    {
      std::lock_guard lock(mu_);
      events_.clear();
      chats_.clear();
      chat_count_ = 0;
    }
    ops_->clear_calls();
    c.arrange();
    run(c.entity);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(states(c.entity), c.states);
    const std::vector<types::MemoryItem> items = feed(c.entity);
    EXPECT_EQ(items.size(), c.feed);
    for (const types::MemoryItem& item : items) {
      ASSERT_TRUE(item.source_chat_id.has_value());
      EXPECT_TRUE(item.source_chat_id->starts_with("doc:")) << *item.source_chat_id;
      // Position 4 is the first letter after "doc:", so "doc:b.txt" must go with a text starting
      // with "b". This shows that an item is filed under the document it came from.
      EXPECT_TRUE(item.text.starts_with(item.source_chat_id->substr(4, 1))) << item.text;
    }
    EXPECT_EQ(indexed(c.entity), c.feed);
    EXPECT_EQ(ops("memory_add"), c.feed);
    EXPECT_EQ(chats().size(), c.chats);
    // Both logs are looked at, so an entry in the wrong organisation fails as well as a missing
    // one.
    for (const char* org : {"o1", "o2"}) {
      const std::string log = activity(org);
      if (c.activity_org == org) {
        EXPECT_NE(log.find("\"brain.updated\""), std::string::npos) << log;
        EXPECT_NE(log.find(kIngestActivitySummary), std::string::npos) << log;
        EXPECT_NE(log.find("\"" + c.entity + "\""), std::string::npos) << log;
      } else {
        EXPECT_EQ(log.find("brain.updated"), std::string::npos) << org << ": " << log;
      }
    }
    if (c.entity == "t1" || c.entity == "x9") {
      ASSERT_EQ(chats().size(), 1u);
      const Json body = chats()[0];
      const bool talent = c.entity == "t1";
      // The talent gets its own prompt, while the id in neither list falls back to the client's.
      EXPECT_EQ(body["messages"][0]["content"], talent ? kTalentIngestPrompt : kClientIngestPrompt);
      const std::string text = body["messages"][1]["content"][0]["text"];
      EXPECT_NE(text.find(talent ? "uploaded to the talent's brain:" : "uploaded to the client's brain:"), std::string::npos)
          << text;
    }
  }
}

TEST_F(DocumentIngestTest, TheRequestOfALongTextCutOnACharacter) {
  // 30,000 characters of one, two, three and four bytes.
  const std::string unit = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA8";
  std::string text;
  // Four characters in ten bytes per unit, so 30,000 characters are 75,000 bytes. A limit counted
  // in bytes would keep 2,400 units here and not the 6,000 expected below.
  for (int i = 0; i < 7500; ++i) text += unit;
  add("c1", "long.txt", text);
  run();
  ASSERT_EQ(chats().size(), 1u);
  const Json body = chats()[0];
  // The expected model goes through the same two steps, first clamped to what the provider serves
  // and then mapped to its name.
  EXPECT_EQ(body["model"], llm::Provider(llm::Provider::OpenAI).map_model(llm::clamp_model(llm::Provider::OpenAI, kIngestTextModel)));
  // Compared with a tolerance, since 0.3 has no exact binary form and may have been through a
  // narrower type.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], kClientIngestPrompt);
  const Json& parts = body["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 1u);
  std::string kept;
  for (int i = 0; i < 6000; ++i) kept += unit;  // 24,000 characters exactly
  EXPECT_EQ(parts[0], (Json{{"type", "text"},
                            {"text", "Document \"long.txt\" uploaded to the client's brain:\n\n" + kept +
                                         "\n\nReturn the JSON array."}}));
}

TEST_F(DocumentIngestTest, PageImagesOfAPdfAndTheTextModelElsewhere) {
  const std::string artwork = test::doc_fixture("artwork.pdf");
  ASSERT_FALSE(artwork.empty());
  test::ScratchDir dir;
  // The images pdfimages finds, by page: each one goes to the model once, in page order.
  std::vector<int> pages;
  std::istringstream listing(test::tool_output("pdfimages", {"-list", dir.put("artwork.pdf", artwork)}));
  std::string line;
  // The first two lines of the listing are the column titles and a rule.
  for (int skip = 0; skip < 2 && std::getline(listing, line); ++skip) {}
  while (std::getline(listing, line)) {
    std::istringstream row(line);
    int page = 0;
    // The first column is the page number; a line that does not start with a number is passed
    // over.
    if (row >> page) pages.push_back(page);
  }
  // Page 9 has two images, so the message should have four image parts after its text.
  ASSERT_EQ(pages, (std::vector<int>{3, 9, 9, 12}));
  add("c1", "artwork.pdf", artwork);
  run();
  ASSERT_EQ(chats().size(), 1u);
  const Json art = chats()[0];
  EXPECT_EQ(document_of(art), "artwork.pdf");
  const std::string openai = llm::clamp_model(llm::Provider::OpenAI, kIngestVisionModel);
  EXPECT_EQ(art["model"], llm::Provider(llm::Provider::OpenAI).map_model(openai));
  const Json& parts = art["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 1 + pages.size());
  const std::string text = parts[0]["text"];
  // The sentence names a page once and in text order, "12" before "3", while the images themselves
  // follow in page order.
  EXPECT_NE(text.find("\n\nThe artwork from image-heavy page(s) 12, 3, 9 is attached below \xE2\x80\x94 read it as part "
                      "of the document (colour, typography, mood, product, people, layout).\n\nReturn the JSON array."),
            std::string::npos)
      << text;
  const std::vector<std::string> jpegs = {"art-3-1.jpg", "art-9-1.jpg", "art-9-2.jpg", "art-12-1.jpg"};
  for (std::size_t i = 0; i < jpegs.size(); ++i) {
    SCOPED_TRACE(jpegs[i]);
    const Json& part = parts[1 + i];
    EXPECT_EQ(part["type"], "image_url");
    const std::string url = part["image_url"]["url"];
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    const std::string b64 = url.substr(prefix.size());
    EXPECT_EQ(b64.size() % 4, 0u);
    // Equal base64 means equal bytes: the JPEG reaches the model as it is stored in the PDF,
    // without being encoded again.
    EXPECT_EQ(b64, hash::base64_encode(test::doc_fixture(jpegs[i])));
  }

  // The model chosen before clamping: a provider that serves it gets it unchanged.
  const auto switch_to = [&](llm::Provider provider, const char* env, const char* name) {
    // Starts from the default table again, so the provider chosen before no longer points at the
    // loopback server.
    llm::BaseTable bases = llm::default_bases();
    bases[provider] = srv.url(std::string("/") + name);
    llm::set_default_bases(bases);
    ::setenv(env, "k-ingest-0000", 1);
    settings({{"ai_provider", name}, {"active_org_id", "o1"}});
  };
  switch_to(llm::Provider::Anthropic, "ANTHROPIC_API_KEY", "anthropic");
  // A new id, because the copy under c1 has already been read and another run there would not send
  // it again.
  add("a2", "artwork.pdf", artwork);
  run("a2");
  ASSERT_EQ(chats().size(), 2u);
  EXPECT_EQ(chats()[1]["model"], llm::Provider(llm::Provider::Anthropic).map_model(kIngestVisionModel));

  // A PDF without images and a Word file: the text model.
  switch_to(llm::Provider::Zhipu, "ZHIPU_API_KEY", "zhipu");
  add("z3", "mixed.pdf", test::doc_fixture("mixed.pdf"));
  add("z3", "stored.docx", test::doc_fixture("stored.docx"));
  run("z3");
  // One chat from c1, one from a2 and these two, so the ones to check are at 2 and 3.
  ASSERT_EQ(chats().size(), 4u);
  for (std::size_t i : {2u, 3u}) {
    const Json body = chats()[i];
    SCOPED_TRACE(document_of(body));
    EXPECT_EQ(body["model"], llm::Provider(llm::Provider::Zhipu).map_model(kIngestTextModel));
    EXPECT_EQ(body["messages"][1]["content"].size(), 1u);
    EXPECT_EQ(body["messages"][1]["content"][0]["text"].get<std::string>().find("The artwork from"), std::string::npos);
  }
}

TEST_F(DocumentIngestTest, PromptsAreTheFixturesByteForByte) {
  // Found from the path of this source file, so the test does not depend on the folder it is
  // started in.
  const fs::path golden = fs::path(__FILE__).parent_path() / "golden" / "doc_ingest";
  EXPECT_EQ(kClientIngestPrompt, slurp_text(golden / "client_prompt.txt"));
  EXPECT_EQ(kTalentIngestPrompt, slurp_text(golden / "talent_prompt.txt"));
  // Bytes first, characters after: 1271 against 1265 for the client, as the prompts are not pure
  // ASCII. A change of wording has to be made in the fixture and in these counts together.
  EXPECT_EQ(kClientIngestPrompt.size(), 1271u);
  EXPECT_EQ(kTalentIngestPrompt.size(), 1357u);
  EXPECT_EQ(text::char_count(kClientIngestPrompt), 1265u);
  EXPECT_EQ(text::char_count(kTalentIngestPrompt), 1349u);
}

TEST_F(DocumentIngestTest, AnAccountSwitchInsideADocumentWritesNothingMore) {
  add("c1", "a.txt", "Alpha");
  add("c1", "b.txt", "Beta");
  replies_ = {{"a.txt", items_reply("a", 3)}, {"b.txt", items_reply("b", 1)}};
  // Set before the thread starts, so the run is sure to stop in its first model call.
  hold("a.txt");
  std::thread runner([&] { run(); });
  ASSERT_TRUE(wait_chats(1));
  { const auto transition = account_boundary::begin_transition(); }
  // The reply is let go after the transition has ended, so the run has three good items in hand
  // when it finds that the account has changed.
  release();
  runner.join();
  EXPECT_EQ(events(), std::vector<std::string>{progress("c1", "a.txt", 0, 2)});
  // Pending and not failed: neither document was marked. The reply for a.txt was dropped, b.txt
  // was not asked about, and no closing event was sent.
  EXPECT_EQ(states(), (std::vector<std::string>{"a.txt pending 0", "b.txt pending 0"}));
  EXPECT_TRUE(feed().empty());
  EXPECT_EQ(indexed(), 0u);
  EXPECT_EQ(chats().size(), 1u);
}

TEST_F(DocumentIngestTest, TwoOverlappingRunsReadADocumentOnce) {
  add("c1", "a.txt", "Alpha");
  replies_ = {{"a.txt", items_reply("a", 2)}};
  hold("a.txt");
  std::thread first([&] { run(); });
  ASSERT_TRUE(wait_chats(1));
  std::thread second([&] { run(); });
  // Waits until the second run is queued behind the first on the lock of c1. Without this the
  // first could finish before the second began, and nothing would overlap.
  ASSERT_TRUE(testutil::eventually([] { return memory::distill_lock("c1")->waiters() == 1; }, 20s));
  release();
  first.join();
  second.join();
  // The second run finds the document already read when it gets the lock: one call, one mark and
  // no duplicate rows.
  EXPECT_EQ(chats().size(), 1u);
  EXPECT_EQ(feed().size(), 2u);
  EXPECT_EQ(ops("memory_add"), 2u);
  EXPECT_EQ(ops("ingest_mark"), 1u);
  EXPECT_EQ(states(), std::vector<std::string>{"a.txt ingested 2"});
  // Both runs counted the document in their events.
  const std::vector<std::string> sent = events();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), progress("c1", std::nullopt, 1, 1)), 2);
}

// Failures are made by putting a folder where a file belongs, or a file where a folder belongs.
// The steps fail independently: without the feed there are no rows and no sync operations but the
// index is filled, and without embeddings the feed and sync are complete and the index is empty.
TEST_F(DocumentIngestTest, StoreFailuresTheRunGoesOnThrough) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* warning;   // a warning line's start, or null
    std::size_t feed;      // rows in the feed
    std::size_t indexed;   // entries in the index
    std::size_t synced;    // memory_add operations
    std::string state;     // the document afterwards
  };
  const fs::path dir = root() / "clients" / "c1";
  const std::vector<Case> cases = {
      {"the snapshot fails",
       [&] {
         // An existing feed to snapshot, and a file where the history folder goes.
         ASSERT_TRUE(memory::append_memory_item_silent("c1", test::memory_item("c1", "earlier")));
         // The feed then has 3 rows, the earlier one and two new ones. The index and the sync
         // operations count 2, because the earlier row was written to the feed alone.
         test::spit(dir / memory::kHistoryDir, "not a folder");
       },
       "memory revision snapshot failed for c1: ", 3, 2, 2, "a.txt ingested 2"},
      {"the append fails",
       [&] { fs::create_directories(dir / memory::kMemoryFeedFile); },
       nullptr, 0, 2, 0, "a.txt ingested 2"},
      {"the index fails", [&] { embeddings_fail_ = true; }, nullptr, 2, 0, 2, "a.txt ingested 2"},
      {"the reconcile fails",
       [&] { fs::create_directories(dir / "profile.json"); },
       nullptr, 2, 2, 2, "a.txt ingested 2"},
      {"the mark fails",
       [&] { fs::create_directories(dir / "documents" / clients::kDocIngestFile); },
       nullptr, 2, 2, 2, "a.txt pending 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears away the obstacle of the case before.
    fs::remove_all(root() / "clients");
    ops_->clear_calls();
    embeddings_fail_ = false;
    add("c1", "a.txt", "Alpha");
    replies_ = {{"a.txt", items_reply("a", 2)}};
    // After the document is stored, so that the add itself meets an intact store and only the run
    // is disturbed.
    c.arrange();
    ops_->clear_calls();
    test::LogCapture log("zorv_lib::memory", spdlog::level::warn);
    run();
    if (c.warning) EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    EXPECT_EQ(feed().size(), c.feed);
    EXPECT_EQ(indexed(), c.indexed);
    EXPECT_EQ(ops("memory_add"), c.synced);
    // In the last case the folder still blocks the mark file, so the state is read after it has
    // been removed.
    if (std::string(c.name) != "the mark fails") {
      EXPECT_EQ(states(), std::vector<std::string>{c.state});
    } else {
      // The document is read again by the next run, once the mark can be written.
      fs::remove_all(dir / "documents" / clients::kDocIngestFile);
      EXPECT_EQ(states(), std::vector<std::string>{c.state});
      // Chats are not cleared between the cases, so the next run is measured by the difference.
      const std::size_t asked = chats().size();
      run();
      EXPECT_EQ(chats().size(), asked + 1);
      EXPECT_EQ(states(), std::vector<std::string>{"a.txt ingested 2"});
    }
  }
}

TEST_F(DocumentIngestTest, ShutdownDuringTheModelCallEndsTheRun) {
  add("c1", "a.txt", "Alpha");
  replies_ = {{"a.txt", items_reply("a", 2)}};
  hold("a.txt");
  const shell::AppHandle handle = app_.handle();
  // Started in the background, as the shutdown below acts on such runs and not on one called
  // directly.
  spawn_document_ingest(&handle, "c1");
  ASSERT_TRUE(wait_chats(1));
  shutdown_ingest_tasks();  // cancels the call and joins the run
  // The server is still holding its reply, as the release comes in `TearDown`. The run therefore
  // ended through the cancellation, and the document stays pending.
  EXPECT_EQ(states(), std::vector<std::string>{"a.txt pending 0"});
  EXPECT_TRUE(feed().empty());
  const std::vector<std::string> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // Takes the payload after the first space of the recorded event. It is the one sent before the
  // document, so no closing event followed.
  EXPECT_EQ(Json::parse(sent[0].substr(sent[0].find(' ') + 1))["name"], "a.txt");
  // A run started after the shutdown does not run.
  spawn_document_ingest(&handle, "c1");
  wait_ingest_tasks_for_testing();
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(DocumentIngestTest, AStartNeedsTheAccountAndNamesItsOwner) {
  // The spaces and the newline around the id have to be gone from the event.
  test::spit(root() / ".account-owner", "  owner-7 \n");
  const shell::AppHandle handle = app_.handle();
  {
    const auto transition = account_boundary::begin_transition();
    // The start comes from another thread while this one holds the transition, and the join keeps
    // it inside the block. It has to be dropped, not put off until the transition ends.
    std::thread([&] { spawn_document_ingest(&handle, "c1"); }).join();
  }
  wait_ingest_tasks_for_testing();
  EXPECT_TRUE(events().empty());

  spawn_document_ingest(&handle, "c1");
  wait_ingest_tasks_for_testing();
  const std::vector<std::string> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  const Json payload = Json::parse(sent[0].substr(sent[0].find(' ') + 1));
  EXPECT_EQ(payload["accountUserId"], "owner-7");
  // Read back and not compared with `kGen`, since a transition has taken place in between.
  EXPECT_EQ(payload["accountGeneration"], account_boundary::generation());
  // The client has no documents, so the run sends one closing event, which is enough to see whose
  // run it was.
  EXPECT_EQ(payload["total"], 0);
}

}  // namespace
}  // namespace zorv::app
