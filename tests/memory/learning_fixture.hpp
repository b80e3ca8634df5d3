#pragma once
// The learning tests' fixture: a loopback OpenAI-compatible provider whose chat replies are
// chosen per call by the system text (distillation, conflict resolver, compaction), an
// embeddings endpoint on the same server, the provider key stored as the OpenAI secret (so the
// runs have an embedding route), a client "c1", a talent "t1" and a project "p1" of c1.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/general_history.hpp"
#include "chat/message.hpp"
#include "json/json.hpp"
#include "llm/llm_test_util.hpp"
#include "memory/distill.hpp"
#include "memory/embeddings.hpp"
#include "memory/engine.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"

namespace zorv::memory::learnkit {

using LearnJson = nlohmann::json;

inline constexpr std::uint64_t kLearnGeneration = 41;
// A key that no log line, ledger row or error text may carry.
inline constexpr std::string_view kMarkedKey = "sk-MARKED-4f1c9a";

inline zorv::test::FakeResponse chat_reply(const std::string& content) {
  zorv::test::FakeResponse r;
  r.content_type = "text/event-stream";
  const LearnJson delta = {{"choices", LearnJson::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

enum class CallKind { Distill, Conflict, Compaction, Other };

class LearningFixture : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // history() writes the legacy file: a thread-store reader that an earlier test of the process
    // installed would read its own migrated copy instead.
    previous_history_reader_ = chat::set_general_history_reader({});
    account_boundary::set_generation_for_testing(kLearnGeneration);
    LearningServices services;
    services.route_model = [](const std::optional<std::string>& chosen, std::string_view,
                              llm::Provider provider) {
      return llm::clamp_model(provider, chosen.value_or(std::string(kDefaultLearningModel)));
    };
    set_learning_services(std::move(services));
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    vectordb::set_openai_embeddings_url_for_testing(srv.url("/embeddings"));
    const LearnJson reg = {
        {"projects", LearnJson::array()},
        {"clients", LearnJson::array()},
        {"orgs", {{{"id", "o1"}, {"name", "O1"}, {"created_at", "x"}}}}};
    zorv::test::spit(root() / "registry.json", reg.dump());
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    secret("openai_api_key", kMarkedKey);
    for (const char* id : {"c1", "t1"}) std::filesystem::create_directories(client_dir(id).value());
    srv.set_fallback([this](const zorv::test::RecordedRequest& r) { return answer(r); });
  }
  void TearDown() override {
    vectordb::set_openai_embeddings_url_for_testing(std::nullopt);
    llm::set_default_bases(std::nullopt);
    set_learning_services({});
    chat::set_general_history_reader(std::move(previous_history_reader_));
    LlmTest::TearDown();
  }

  // The replies by kind of call; each gets the request body. Unset: "[]" (distillation and
  // compaction) and a reply that proposes nothing (conflicts).
  std::function<zorv::test::FakeResponse(const LearnJson&)> on_distill, on_conflict, on_compaction;
  std::function<void()> on_embedding;

  static CallKind kind_of(const LearnJson& body) {
    if (!body.contains("messages") || body["messages"].empty()) return CallKind::Other;
    const std::string system = body["messages"][0].value("content", "");
    if (system == kClientDistillPrompt || system == kTalentDistillPrompt) return CallKind::Distill;
    if (system == kCompactionSystemText) return CallKind::Compaction;
    if (system.starts_with("You are a memory conflict resolver.")) return CallKind::Conflict;
    return CallKind::Other;
  }

  // The chat requests so far (embeddings left out), with their kinds.
  std::vector<std::pair<CallKind, LearnJson>> chat_calls() const {
    std::vector<std::pair<CallKind, LearnJson>> out;
    for (const auto& r : srv.requests()) {
      if (r.path.find("/chat/completions") == std::string::npos) continue;
      const LearnJson body = LearnJson::parse(r.body);
      out.emplace_back(kind_of(body), body);
    }
    return out;
  }
  std::size_t embedding_calls() const {
    std::size_t n = 0;
    for (const auto& r : srv.requests()) n += r.path == "/embeddings" ? 1 : 0;
    return n;
  }
  std::vector<LearnJson> model_call_rows() const {
    std::vector<LearnJson> out;
    std::ifstream in(root() / "model-calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(LearnJson::parse(line));
    return out;
  }

  LearningContext context(std::string scope = "client:c1") {
    auto ctx = LearningContext::capture(llm::Provider::OpenAI, std::string(kMarkedKey), std::nullopt,
                                        "", std::move(scope), "session-1", kLearnGeneration, flag);
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message());
    return ctx ? std::move(*ctx) : LearningContext{};
  }

  static chat::Message message(std::string role, std::string content) {
    chat::Message m;
    m.id = role + "-" + content;
    m.role = std::move(role);
    m.content = std::move(content);
    m.timestamp = "2026-01-01T00:00:00Z";
    return m;
  }
  void history(const std::vector<chat::Message>& messages) const {
    const std::filesystem::path dir = root() / "projects" / "p1";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "chat-history.json") << json::to_pretty(messages);
  }

  static std::vector<std::string> feed_rows(const std::string& entity) {
    std::vector<std::string> out;
    const auto feed = read_memory_feed(entity);
    if (feed)
      for (const auto& item : *feed) out.push_back(item.kind + "|" + item.text);
    return out;
  }

  chat::GeneralHistoryReader previous_history_reader_;
  LearningStopFlag flag = std::make_shared<std::atomic<bool>>(false);
  MemoryEngine engine;
  zorv::test::FakeHttpServer srv;

 private:
  zorv::test::FakeResponse answer(const zorv::test::RecordedRequest& r) {
    if (r.path == "/embeddings") {
      if (on_embedding) on_embedding();
      zorv::test::FakeResponse e;
      e.content_type = "application/json";
      e.body.push_back({R"({"data":[{"embedding":[0.6,0.8]}]})"});
      return e;
    }
    const LearnJson body = LearnJson::parse(r.body);
    switch (kind_of(body)) {
      case CallKind::Distill: return on_distill ? on_distill(body) : chat_reply("[]");
      case CallKind::Conflict:
        return on_conflict ? on_conflict(body) : chat_reply(R"({"recommended_resolution":"keep_old"})");
      case CallKind::Compaction: return on_compaction ? on_compaction(body) : chat_reply("[]");
      case CallKind::Other: break;
    }
    return zorv::test::FakeResponse::text(500, "unexpected request");
  }
};

}  // namespace zorv::memory::learnkit
