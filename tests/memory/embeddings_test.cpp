// Embedding backends, requests, writes and searches against one fake on 127.0.0.1 that stands for
// the OpenAI, Zhipu and OpenRouter embeddings endpoints (its path tells which was asked): which
// service, model and key a setting picks (or no request at all), the exact request body and the
// input cut, how replies read, the account and credential checks of the writes, and the blocking
// search's bounds.
#include "memory/embeddings.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "llm/client.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/embedding_writes.hpp"
#include "memory/vectordb.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"

namespace zorv::vectordb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

// Checks the path from a text to a stored or found vector: backend choice, request, reply parsing,
// then the write or search. The fixture sends each provider address to one fake server, keys()
// sets up the settings and secrets of a case, and replies() chooses what the server answers. Tests
// then compare the recorded requests with the returned vector or with the bytes of the client's
// store file. The account generation is fixed at this value in SetUp, so a write passing another
// number acts as one from a different account state. SilentServer serves the case in which no
// answer ever comes.
constexpr std::uint64_t kEmbedGen = 40;
// The sk-or-v1- prefix matters: keys that start with it must not be sent to OpenAI or Zhipu, even
// when they are stored or passed under those names.
constexpr std::string_view kOwnRouterKey = "sk-or-v1-own-router";

// The values are pasted in as raw JSON, so a test can pass arrays with strings, nulls or numbers
// too large for a float.
FakeResponse embedding_reply(std::string_view values) {
  return FakeResponse::text(200, "{\"object\":\"list\",\"data\":[{\"embedding\":" + std::string(values) +
                                     ",\"index\":0}],\"model\":\"m\"}");
}

// Shared set-up for the embedding tests. The address overrides it installs outlive a single
// object, so TearDown has to remove them before the base fixture finishes.
class Embeddings : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    llm::BaseTable bases;
    // The provider's name becomes the first part of the path, which is how a recorded request
    // shows which service was chosen.
    for (llm::Provider p : llm::kProviders) bases[p] = srv.url("/" + std::string(p.name()));
    llm::set_default_bases(bases);
    // OpenAI's embeddings address does not come from the table of bases, so it needs its own
    // override, with a path that cannot be confused with the others.
    set_openai_embeddings_url_for_testing(srv.url("/openai-fixed/v1/embeddings"));
    // The server is given answer() once, and that looks up the current reply for each request, so
    // replies() can change the behaviour in the middle of a test.
    srv.set_fallback([this](const RecordedRequest& r) { return answer(r); });
    account_boundary::set_generation_for_testing(kEmbedGen);
  }
  void TearDown() override {
    set_openai_embeddings_url_for_testing(std::nullopt);
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // The whole key set-up of one case: settings first (saving the own key marks them).
  void keys(const std::string& provider, std::optional<std::string> openai,
            std::optional<std::string> zhipu, bool own_router, nlohmann::json more = nlohmann::json::object()) {
    more["ai_provider"] = provider;
    settings(more);
    // Both stored keys are removed before the wanted ones are saved; otherwise a table row would
    // still see the keys of the row before it.
    for (const char* name : {"openai_api_key", "zhipu_api_key"}) ASSERT_TRUE(account::delete_secret(name));
    if (openai) secret("openai_api_key", *openai);
    if (zhipu) secret("zhipu_api_key", *zhipu);
    if (own_router) ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwnRouterKey));
  }
  void replies(std::function<FakeResponse(const RecordedRequest&)> fn) {
    std::lock_guard lock(mu_);
    reply_ = std::move(fn);
  }
  // Runs for each request that reaches the server. The function is copied under the lock and
  // called after it is released, so a reply that takes long or has side effects does not hold up
  // replies().
  FakeResponse answer(const RecordedRequest& r) {
    std::function<FakeResponse(const RecordedRequest&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = reply_;
    }
    return fn(r);
  }
  // Makes the client's folder but not the store file, so the existence of the returned path tells
  // whether a write stored anything.
  fs::path entity(const std::string& id) const {
    fs::create_directories(root() / "clients" / id);
    return root() / "clients" / id / kStoreFile;
  }
  std::expected<std::vector<float>, AppError> embed(std::string_view caller_key, std::string_view text = "abc") const {
    return generate_embedding(client, caller_key, text);
  }

  // Guards reply_, which the test sets while the server may be reading it. Both are declared
  // before the server, so they are destroyed after it.
  std::mutex mu_;
  // These values are exact in binary floating point, so tests can compare the vector with plain
  // equality.
  std::function<FakeResponse(const RecordedRequest&)> reply_ = [](const RecordedRequest&) {
    return embedding_reply("[0.5, 0.25, 1]");
  };
  FakeHttpServer srv;  // after what its handler uses
  const llm::LlmClient client;
};

// Which service, model and key each setting picks, or that nothing is sent.
TEST_F(Embeddings, TheBackendFollowsTheProviderAndTheUsableKeys) {
  // Rows without a request leave model and bearer null, and the loop moves on before it reads
  // them. For OpenAI and Zhipu a stored key comes before the caller's. Other providers use a
  // stored OpenAI key, then the user's own OpenRouter key, and never the caller's. Names are
  // case-sensitive: "Zhipu" is not "zhipu" and is treated as OpenRouter.
  const struct {
    const char* label;
    const char* provider;
    std::optional<std::string> openai, zhipu;
    bool own_router;
    const char* caller;
    const char* path;  // nullptr: no request
    const char* model;
    const char* bearer;
  } cases[] = {
      {"own OpenRouter key", "openrouter", {}, {}, true, "sk-caller", "/openrouter/embeddings",
       "text-embedding-3-small", "sk-or-v1-own-router"},
      {"OpenRouter without an own key", "openrouter", "sk-stored", {}, false, "sk-caller", nullptr},
      {"stored OpenAI key wins", "openai", "sk-stored", {}, true, "sk-caller",
       "/openai-fixed/v1/embeddings", "text-embedding-3-small", "sk-stored"},
      {"caller's key, trimmed", "openai", {}, {}, false, "  sk-caller \t", "/openai-fixed/v1/embeddings",
       "text-embedding-3-small", "sk-caller"},
      {"blank caller's key", "openai", {}, {}, true, "   ", nullptr},
      {"OpenRouter keys never go to OpenAI", "openai", "sk-or-v1-stored", {}, true, "sk-or-v1-own-router",
       nullptr},
      {"stored Zhipu key", "zhipu", "sk-stored", "zk-stored", false, "zk-caller", "/zhipu/embeddings",
       "embedding-3", "zk-stored"},
      {"Zhipu with the caller's key", "zhipu", {}, {}, false, "zk-caller", "/zhipu/embeddings",
       "embedding-3", "zk-caller"},
      {"OpenRouter keys never go to Zhipu", "zhipu", {}, "sk-or-v1-z", true, " sk-or-v1-own-router", nullptr},
      {"another provider with a stored OpenAI key", "anthropic", "sk-stored", "zk", true, "ak",
       "/openai-fixed/v1/embeddings", "text-embedding-3-small", "sk-stored"},
      {"another provider falls back to OpenRouter", "anthropic", {}, "zk", true, "ak",
       "/openrouter/embeddings", "text-embedding-3-small", "sk-or-v1-own-router"},
      {"another provider without either", "fireworks", {}, "zk", false, "fw-key", nullptr},
      {"an unknown name is OpenRouter", "Zhipu", {}, "zk", true, "zk", "/openrouter/embeddings",
       "text-embedding-3-small", "sk-or-v1-own-router"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    keys(c.provider, c.openai, c.zhipu, c.own_router);
    // The server keeps the requests of all rows, so each row is judged by how much the count
    // grows.
    const std::size_t before = srv.requests().size();
    auto vector = embed(c.caller);
    ASSERT_TRUE(vector) << vector.error().message();
    const auto requests = srv.requests();
    // Having no usable key is not an error: the call succeeds with an empty vector, which the
    // writes below treat as nothing to store.
    if (!c.path) {
      EXPECT_EQ(requests.size(), before);
      EXPECT_TRUE(vector->empty());
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(*vector, (std::vector<float>{0.5F, 0.25F, 1.0F}));
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + c.bearer);
    // Comparing the raw text also proves that no other field is sent.
    EXPECT_EQ(r.body, std::string("{\"input\":\"abc\",\"model\":\"") + c.model + "\"}");
  }
}

TEST_F(Embeddings, BaseAddressOverridesMoveZhipuButNotOpenAi) {
  // A second server stands for the overridden addresses, so the two request counts show which
  // address was used.
  FakeHttpServer other;
  // The Zhipu address ends in a slash and a space. Both must be dropped before the endpoint is
  // added, giving /custom/v4/embeddings without a double slash.
  const nlohmann::json overrides = {{"provider_base_urls",
                                     {{"zhipu", other.url("/custom/v4/") + " "}, {"openai", other.url("/oa")}}}};
  other.set_fallback([](const RecordedRequest&) { return embedding_reply("[1]"); });
  keys("zhipu", {}, "zk", false, overrides);
  ASSERT_TRUE(embed(""));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].path, "/custom/v4/embeddings");
  keys("openai", "sk", {}, false, overrides);
  ASSERT_TRUE(embed(""));
  // The count stays at one: the OpenAI override is ignored and the request goes to the fixed
  // address.
  EXPECT_EQ(other.requests().size(), 1u);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].path, "/openai-fixed/v1/embeddings");
}

TEST_F(Embeddings, TheInputIsCutAt8000Characters) {
  keys("zhipu", {}, "zk", false);
  // 7001 one-byte letters and 1000 two-byte ones make 8001 characters in 9001 bytes. Cutting at
  // 8000 characters drops one é and leaves 7001 + 999 * 2 = 8999 bytes. A cut at 8000 bytes would
  // split an é, because the odd count of letters puts the start of one at byte 7999.
  std::string multibyte(7001, 'a');
  for (int i = 0; i < 1000; ++i) multibyte += "\u00e9";
  const struct {
    std::string text;
    std::string sent;
  } cases[] = {
      {std::string(8000, 'x'), std::string(8000, 'x')},
      {std::string(8000, 'x') + "y", std::string(8000, 'x')},
      {multibyte, multibyte.substr(0, 7001 + 999 * 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    ASSERT_TRUE(embed("", c.text));
    EXPECT_EQ(nlohmann::json::parse(srv.requests().back().body)["input"], c.sent);
  }
  // The helper on its own must cut at the same place as the request did.
  EXPECT_EQ(embed_input(multibyte), multibyte.substr(0, 7001 + 999 * 2));
}

// How replies read: statuses outside 2xx give no vector, broken bodies a Json error, elements
// that are not numbers are skipped, and a value beyond f32 range leaves no vector at all.
TEST_F(Embeddings, RepliesReadAsTheServiceGaveThem) {
  keys("zhipu", {}, "zk", false);
  // The three chunks form valid JSON with a usable vector, and the padding alone already fills the
  // cap. Only the size can therefore cause the error.
  FakeResponse over_cap = embedding_reply("[1]");
  over_cap.body = {{"{\"data\":[{\"embedding\":[1], \"pad\":\"", 0ms},
                   {std::string(llm::kMaxRawGetBodyBytes, 'p'), 0ms},
                   {"\"}]}", 0ms}};
  const struct {
    const char* label;
    FakeResponse reply;
    // An empty vector and an error mean different things to callers: a refused request or a reply
    // without numbers is a success with nothing in it, while a body that cannot be read is a
    // failure.
    std::optional<std::vector<float>> vector;  // none: a Json error
  } cases[] = {
      {"401", FakeResponse::text(401, "{\"error\":\"bad key\"}"), std::vector<float>{}},
      {"429", FakeResponse::text(429, "slow down"), std::vector<float>{}},
      {"not JSON", FakeResponse::text(200, "not json"), std::nullopt},
      {"an empty body", FakeResponse::text(200, ""), std::nullopt},
      {"over the cap", over_cap, std::nullopt},
      {"a string among numbers", embedding_reply("[0.5, \"x\", 2, -1e-3, null]"),
       std::vector<float>{0.5F, 2.0F, -1e-3F}},
      {"no data", FakeResponse::text(200, "{\"object\":\"list\"}"), std::vector<float>{}},
      {"empty data", FakeResponse::text(200, "{\"data\":[]}"), std::vector<float>{}},
      {"no embedding array", FakeResponse::text(200, "{\"data\":[{\"embedding\":\"1,2\"}]}"),
       std::vector<float>{}},
      {"beyond f32 range", embedding_reply("[0.5, 1e39]"), std::vector<float>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The reply is captured by value, so the server has its own copy whatever the loop does next.
    replies([r = c.reply](const RecordedRequest&) { return r; });
    auto vector = embed("");
    if (!c.vector) {
      ASSERT_FALSE(vector);
      EXPECT_TRUE(vector.error().is<app_error::Json>()) << vector.error().message();
    } else {
      ASSERT_TRUE(vector) << vector.error().message();
      EXPECT_EQ(*vector, *c.vector);
    }
  }
}

TEST_F(Embeddings, WritesStoreOnlyForTheCurrentAccount) {
  keys("zhipu", {}, "zk", false);
  // The file does not exist yet, which lets the first two writes prove that they left nothing
  // behind.
  const fs::path file = entity("c1");

  // An empty embedding: success, nothing written.
  replies([](const RecordedRequest&) { return FakeResponse::text(401, ""); });
  ASSERT_TRUE(add_entry_for_account_generation(client, "", "c1", "m1", "text", "note", kEmbedGen, 0.9F));
  EXPECT_FALSE(fs::exists(file));
  // A value beyond f32 range stores nothing either.
  replies([](const RecordedRequest&) { return embedding_reply("[1e39, 1]"); });
  ASSERT_TRUE(add_entry_for_account_generation(client, "", "c1", "m1", "text", "note", kEmbedGen, 0.9F));
  EXPECT_FALSE(fs::exists(file));

  replies([](const RecordedRequest&) { return embedding_reply("[1, 0]"); });
  // The same call as before with a usable vector now creates the store, so the empty results above
  // came from the replies and not from the arguments.
  ASSERT_TRUE(add_entry_for_account_generation(client, "", "c1", "m1", "text", "fact", kEmbedGen, 0.9F));
  auto store = load_store("c1");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->entries.size(), 1u);
  // The creation time comes from the clock, so it is copied from the stored entry and only the
  // other fields are really compared.
  EXPECT_EQ(store->entries[0], (VectorEntry{"m1", "text", "fact", {1, 0}, 0.9F, store->entries[0].created_at}));

  // The generation moved: the boundary's refusal, the file untouched.
  const std::string bytes = test::slurp(file);
  auto moved = add_entry_for_account_generation(client, "", "c1", "m2", "t", "note", kEmbedGen - 1, 0.9F);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<app_error::Config>());
  EXPECT_EQ(moved.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(test::slurp(file), bytes);

  // A caller that stopped waiting before the reply came stores nothing.
  FakeResponse slow = embedding_reply("[0, 1]");
  // The 400 ms stall is longer than the 100 ms deadline, so the caller gives up first. Unlike a
  // refused key, this is reported as an error.
  slow.stall_before_headers = 400ms;
  replies([slow](const RecordedRequest&) { return slow; });
  const CancelSource deadline = CancelSource::with_timeout(CancelToken::never(), 100ms);
  EXPECT_FALSE(add_entry_for_account_generation(client, "", "c1", "m3", "t", "note", kEmbedGen, 0.9F,
                                                deadline.token()));
  EXPECT_EQ(test::slurp(file), bytes);
}

TEST_F(Embeddings, LearningRoutesKeepToTheCapturedSecret) {
  // The user's own OpenRouter key needs no secret name.
  keys("anthropic", {}, {}, true);
  // The result has two layers: an error when capturing fails, and an empty optional when there is
  // no usable route. Tests must check both before they use the route.
  auto router = LearningEmbeddingRoute::capture(llm::Provider::Anthropic, "ak");
  ASSERT_TRUE(router && *router);
  EXPECT_EQ((*router)->credential_secret, std::nullopt);
  // The key passed in was "ak", but the route uses the user's own OpenRouter key, as the backend
  // table does for this provider.
  EXPECT_EQ((*router)->api_key, kOwnRouterKey);
  EXPECT_TRUE((*router)->credential_is_current());

  // Organisation o1 is active: its key slot is a candidate after the plain one.
  test::spit(root() / "registry.json",
             R"({"projects":[],"clients":[],"orgs":[{"id":"o1","name":"O1","created_at":"x"}]})");
  keys("zhipu", {}, {}, true, {{"active_org_id", "o1"}});
  secret("zhipu_api_key__o1", "zk-org");
  // The route is tied to a secret by comparing values: the plain slot is empty, and the
  // organisation's slot holds the same key, so its name is the one recorded.
  auto org_route = LearningEmbeddingRoute::capture(llm::Provider::Zhipu, "zk-org");
  ASSERT_TRUE(org_route) << org_route.error().message();
  ASSERT_TRUE(*org_route);
  EXPECT_EQ((*org_route)->credential_secret, "zhipu_api_key__o1");
  EXPECT_EQ((*org_route)->url, srv.url("/zhipu/embeddings"));
  EXPECT_EQ((*org_route)->model, "embedding-3");

  // A key that is no stored secret gives no route.
  auto none = LearningEmbeddingRoute::capture(llm::Provider::Zhipu, "zk-typed");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A stored OpenAI key: the route stores until the secret changes, even when the change comes
  // while its request is in flight and the service still answers.
  keys("openai", "sk-learn", {}, false);
  auto route = LearningEmbeddingRoute::capture(llm::Provider::OpenAI, "sk-learn");
  ASSERT_TRUE(route && *route);
  EXPECT_EQ((*route)->credential_secret, "openai_api_key");
  const fs::path file = entity("c1");
  ASSERT_TRUE((*route)->add_entry(client, "c1", "m1", "t", "note", 0.5F, kEmbedGen));
  EXPECT_EQ(load_store("c1")->entries.size(), 1u);
  // The secret is replaced inside the reply, so the key is still right when the request leaves and
  // wrong when the vector arrives. This tests the check made after the answer.
  replies([](const RecordedRequest&) {
    EXPECT_TRUE(account::set_secret("openai_api_key", "sk-replaced"));
    return embedding_reply("[1, 1, 1]");
  });
  const std::size_t before = srv.requests().size();
  // A changed key is a quiet success: the call returns no error, and the entry count below shows
  // that the vector was dropped.
  ASSERT_TRUE((*route)->add_entry(client, "c1", "m2", "t", "note", 0.5F, kEmbedGen));
  EXPECT_EQ(srv.requests().size(), before + 1) << "the service answered";
  EXPECT_EQ(load_store("c1")->entries.size(), 1u);
  EXPECT_FALSE((*route)->credential_is_current());
  ASSERT_TRUE((*route)->add_entry(client, "c1", "m3", "t", "note", 0.5F, kEmbedGen));
  EXPECT_EQ(srv.requests().size(), before + 1) << "a changed key is not used again";
  // The key is stale here as well, yet the result is the account refusal and not the quiet success
  // above, so the generation is judged ahead of the credential.
  auto moved = (*route)->add_entry(client, "c1", "m4", "t", "note", 0.5F, kEmbedGen + 1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), account_boundary::kRefusal);
}

// A listener that reads one request, never answers, and records when the client hangs up.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, so the system picked a free one; it has to be read back
    // before port() can report it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    // The thread starts last, when the socket is already listening and the port is known.
    thread_ = std::thread([this] { serve(); });
  }
  // The loop sees the stop flag within one poll timeout. The listening socket is closed only after
  // the join, so the thread never polls a descriptor that has been closed.
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  bool accepted() const { return accepted_; }
  bool closed_by_client() const { return closed_; }

 private:
  // One thread does both jobs: it polls the listening socket until a client connects, then only
  // that connection. Request bytes are read and thrown away.
  void serve() {
    int conn = -1;
    while (!stop_) {
      pollfd p{conn < 0 ? fd_ : conn, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits for the thread, because stop_ is
      // looked at again after each poll.
      if (::poll(&p, 1, 20) <= 0) continue;
      if (conn < 0) {
        conn = ::accept(fd_, nullptr, nullptr);
        accepted_ = conn >= 0;
        continue;
      }
      char buf[4096];
      // Zero means the client closed the connection in order and a negative value that it broke
      // off; both count as hanging up.
      if (::recv(conn, buf, sizeof buf, 0) <= 0) {
        closed_ = true;
        break;
      }
    }
    if (conn >= 0) ::close(conn);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, accepted_{false}, closed_{false};
  std::thread thread_;
};

TEST_F(Embeddings, BlockingSearchesFallBackToNoHits) {
  keys("zhipu", {}, "zk", false);
  const fs::path file = entity("c1");
  // The stored vector equals the one the server returns and the importance is 1, so the expected
  // score is exactly 1.
  ASSERT_TRUE(save_store("c1", VectorStore{{VectorEntry{"m1", "soft window light", "note", {1, 0, 0}, 1,
                                                        "2026-01-01T00:00:00+00:00"}}}));
  replies([](const RecordedRequest&) { return embedding_reply("[1, 0, 0]"); });
  const auto hits = semantic_search_blocking("c1", "window", 12);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (SearchHit{"m1", "soft window light", 1.0F}));
  ASSERT_EQ(srv.requests().size(), 1u);

  // Spaces, an entity without an index and an invalid id: no request, no folder.
  EXPECT_TRUE(semantic_search_blocking("c1", "  \t ", 12).empty());
  EXPECT_TRUE(semantic_search_blocking("nobody", "window", 12).empty());
  EXPECT_TRUE(semantic_search_blocking("../c1", "window", 12).empty());
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "clients" / "nobody"));

  // Unreachable: no hits as soon as the connection fails.
  const auto closed_port = test::closed_loopback_port();
  // The index of c1 still holds its matching entry, so an empty result here can only come from the
  // failed request.
  keys("zhipu", {}, "zk", false,
       {{"provider_base_urls", {{"zhipu", "http://127.0.0.1:" + std::to_string(closed_port.port())}}}});
  EXPECT_TRUE(semantic_search_blocking("c1", "window", 12).empty());

  // A service that takes the request and never answers: no hits at the deadline, and the
  // connection is closed rather than left waiting.
  SilentServer silent;
  keys("zhipu", {}, "zk", false,
       {{"provider_base_urls", {{"zhipu", "http://127.0.0.1:" + std::to_string(silent.port())}}}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(semantic_search_blocking("c1", "window", 12).empty());
  // A generous upper limit for slow machines, not the search's own deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(silent.accepted());
  // The server's thread may notice the closed connection a little after the search returns, so the
  // test waits up to 500 * 10 ms = 5 s for it.
  for (int i = 0; i < 500 && !silent.closed_by_client(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(silent.closed_by_client());
}

TEST_F(Embeddings, SearchesAnswerTheIndexOrTheirErrors) {
  keys("zhipu", {}, "zk", false);
  entity("c1");
  // The two entries differ in direction not at all and in importance by 0 against 1, so the
  // importance alone decides the order. The less important one is stored first, so keeping the
  // stored order would fail.
  ASSERT_TRUE(save_store("c1", VectorStore{{VectorEntry{"a", "A", "k", {1, 0}, 0, "x"},
                                            VectorEntry{"b", "B", "k", {1, 0}, 1, "x"}}}));
  replies([](const RecordedRequest&) { return embedding_reply("[2, 0]"); });
  auto hits = semantic_search(client, "", "c1", "q", 5);
  ASSERT_TRUE(hits) << hits.error().message();
  // The query [2, 0] points the same way as both vectors, so its length does not matter and the
  // similarity is 1 for each. Importance 1 keeps the full score and importance 0 halves it.
  EXPECT_EQ(*hits, (std::vector<SearchHit>{{"b", "B", 1.0F}, {"a", "A", 0.5F}}));
  // This search reports what the blocking one hides: the same invalid id is an Io error here and
  // an empty list there.
  auto invalid = semantic_search(client, "", "../c1", "q", 5);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().is<app_error::Io>());
  // An HTML page sent with status 200 stands for a service that answers with something other than
  // its API; the parse error reaches the caller.
  replies([](const RecordedRequest&) { return FakeResponse::text(200, "<html>"); });
  auto broken = semantic_search(client, "", "c1", "q", 5);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<app_error::Json>());
}

}  // namespace
}  // namespace zorv::vectordb
