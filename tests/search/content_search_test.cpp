// The content search: scores and snippets against Python's float32 arithmetic, the ranking, and
// a data root laid out here (registry, chat threads, brains, comments, shot lists) for the scopes,
// each group's hits and stops, pipes and links among the document texts, unreadable stores, and
// the JSON form of a hit.
#include "search/content_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/thread_records.hpp"
#include "chat_sync/contexts.hpp"
#include "json/json.hpp"
#include "registry/registry_cache.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"
#include "types/shotlist.hpp"

namespace zorv::search {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The ellipsis in UTF-8, three bytes long. Snippets carry it on a side where text was cut away.
const std::string kEll = "\xE2\x80\xA6";

// Builds texts of a known byte length; a two-byte letter repeated 50 times gives 100 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The score text Python gives: the text lowered with str.lower, the needle's first byte position
// in it, str.isalnum of the character before, numpy.float32 arithmetic in the same order, and
// numpy's shortest float32 text. One line per case: the text, or "none".
constexpr const char* kScoreOracle = R"PY(
import json, sys
import numpy as np
for case in json.load(sys.stdin):
    text, needle = case
    low = text.lower().encode()
    n = needle.encode()
    at = low.find(n) if text and needle else -1
    if at < 0:
        print("none")
        continue
    if at == 0:
        bonus = np.float32(1.75)
    else:
        before = low[:at].decode()[-1]
        bonus = np.float32(1.0) if before.isalnum() else np.float32(1.5)
    coverage = min(np.float32(len(n)) / np.float32(max(len(low), 1)), np.float32(1.0))
    print(str(np.float32(coverage + bonus)))
)PY";

// Goes through the JSON form because its float text is what must agree with Python's. "score" is
// the last key: its name, quotes and colon take 8 characters, and the closing brace is the ninth
// one left out. So "score":2.75} yields 2.75.
std::string score_text(std::optional<float> score) {
  if (!score) return "none";
  const std::string hit = json::to_compact(SearchHit{.kind = "chat", .score = *score});
  const std::size_t at = hit.find("\"score\":");
  return hit.substr(at + 8, hit.size() - at - 9);
}

TEST(ContentSearchText, ScoresAndSnippetsTable) {
  // 200 + 6 + 794 makes 1,000 bytes, with text to cut on both sides of the needle.
  const std::string thousand = repeat("x", 200) + "needle" + repeat("y", 794);
  // é is two bytes: the window's start (41) and end (167) fall inside one and move outward.
  const std::string wide = repeat("\xC3\xA9", 50) + "a" + "needle" + "b" + repeat("\xC3\xA9", 50);
  // İ lowers to three bytes: the match found at byte 300 of the copy lies past the text's end
  // (202 bytes), so the window runs back from the end.
  const std::string dotted = repeat("\xC4\xB0", 100) + "ab";
  // The snippet keeps the original letters, with up to 60 bytes on either side of the match. A
  // line break becomes a space, so "\r\n" gives two. Trimming comes before the marks. In the last
  // row the window starts at 202 - 60 = 142, which leaves 58 bytes, or 29 two-byte letters, in
  // front of "ab".
  const struct {
    const char* name;
    std::string text;
    std::string needle;
    std::string snippet;
  } cases[] = {
      {"tag in Tagline", "Tagline", "tag", "Tagline"},
      {"tag in price tag", "price tag", "tag", "price tag"},
      {"tag in stage", "stage", "tag", "stage"},
      {"after a non-ASCII letter", "\xC3\xA9tag", "tag", "\xC3\xA9tag"},
      {"after a non-ASCII mark", "\xE2\x80\x94tag", "tag", "\xE2\x80\x94tag"},
      {"needle longer than the text", "\xC4\xB0\xC4\xB0", "i\xCC\x87i\xCC\x87", "\xC4\xB0\xC4\xB0"},
      {"a Kelvin sign lowers to k", "\xE2\x84\xAA" "ey light", "key", "\xE2\x84\xAA" "ey light"},
      {"a dotted capital I lowers to i", "P\xC4\xB0N code", "pi", "P\xC4\xB0N code"},
      {"other letters never give ASCII", "\xC3\x84\xC3\x96 kex", "key", "\xC3\x84\xC3\x96 kex"},
      {"a match that ends the text", "vintage TAG", "tag", "vintage TAG"},
      {"an ASCII needle longer than the text", "ta", "tag", "ta"},
      {"empty text", "", "tag", ""},
      {"empty needle", "tag", "", "tag"},
      {"no occurrence, from the start", "soft lighting here", "zzz", "soft lighting here"},
      {"200 bytes into 1,000", thousand, "needle",
       kEll + repeat("x", 60) + "needle" + repeat("y", 60) + kEll},
      {"within the first 60 bytes", "short needle " + repeat("z", 100), "needle",
       "short needle " + repeat("z", 59) + kEll},
      {"edges inside characters", wide, "needle",
       kEll + repeat("\xC3\xA9", 30) + "aneedleb" + repeat("\xC3\xA9", 30) + kEll},
      {"line breaks", "line one\nNeedle\r\nend", "needle", "line one Needle  end"},
      {"trimmed inside the marks", "   needle   ", "needle", "needle"},
      {"position limited to the text", dotted, "ab", kEll + repeat("\xC4\xB0", 29) + "ab"},
  };
  // The rows go to Python as one array of [text, needle] pairs, so a single run answers for the
  // whole table.
  Json input = Json::array();
  for (const auto& c : cases) input.push_back({c.text, c.needle});
  const std::string oracle = test::python_oracle(kScoreOracle, input.dump());
  std::vector<std::string> want;
  // Splits the output at newlines without adding an empty entry after the last one: "1.5\nnone\n"
  // gives two entries, and the loop ends at offset 9, the size. A final line without a newline is
  // still taken.
  for (std::size_t at = 0, next; at < oracle.size(); at = next + 1) {
    next = oracle.find('\n', at);
    if (next == std::string::npos) next = oracle.size();
    want.push_back(oracle.substr(at, next - at));
  }
  // Results are matched to rows by position, so a differing count must stop the test before
  // want[i] is read.
  ASSERT_EQ(want.size(), std::size(cases)) << oracle;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The scores are compared as text, which checks both the float32 value and its shortest
    // printed form.
    EXPECT_EQ(score_text(score_match(c.text, c.needle)), want[i]) << c.name;
    EXPECT_EQ(snippet_around(c.text, c.needle), c.snippet) << c.name;
  }
  // Scores worked out by hand, in float32: the bonus of where the needle starts (1.75 the text's
  // start, 1.5 a word's start, 1.0 inside a word) plus its share of the lowercased text's bytes
  // ("\u0130\u0130" lowers to the needle's six bytes: a share of 1).
  EXPECT_EQ(score_match("Tagline", "tag"), 3.0F / 7.0F + 1.75F);
  // The space before the needle makes it a word's start: 3/9 + 1.5 is about 1.83.
  EXPECT_EQ(score_match("price tag", "tag"), 3.0F / 9.0F + 1.5F);
  // The "s" before the needle puts it inside a word, so 3/5 + 1.0 gives 1.6; the larger share does
  // not make up for the lower bonus.
  EXPECT_EQ(score_match("stage", "tag"), 3.0F / 5.0F + 1.0F);
  EXPECT_EQ(score_match("\xC4\xB0\xC4\xB0", "i\xCC\x87i\xCC\x87"), 2.75F);
}

std::vector<std::string> titles(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.title);
  return out;
}

TEST(ContentSearchText, RankCapOrdersTiesByTitleBytesStablyAndCuts) {
  auto hit = [](std::string title, float score, std::string id = "") {
    return SearchHit{.kind = "chat", .item_id = std::move(id), .title = std::move(title), .score = score};
  };
  // Equal scores fall back to comparing title bytes, where capitals sort before small letters:
  // "Zulu" (0x5A) comes ahead of "beta" (0x62).
  auto ranked = rank_cap({hit("beta", 1.5F), hit("Zulu", 1.5F), hit("top", 2.0F), hit("Alpha", 1.5F)});
  EXPECT_EQ(titles(ranked), (std::vector<std::string>{"top", "Alpha", "Zulu", "beta"}));

  // With score and title both equal, the input order must survive, which needs a stable sort.
  ranked = rank_cap({hit("Same", 1.5F, "first"), hit("Same", 1.5F, "second"), hit("Same", 1.5F, "third")});
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].item_id, "first");
  EXPECT_EQ(ranked[1].item_id, "second");
  EXPECT_EQ(ranked[2].item_id, "third");

  std::vector<SearchHit> thirty;
  // Scores rise with i, so the input is in the reverse of the ranked order. Of t100 to t129 the
  // best twenty remain, ending at t110. Starting at 100 keeps the titles the same length.
  for (int i = 0; i < 30; ++i) thirty.push_back(hit("t" + std::to_string(100 + i), 1.0F + 0.01F * i));
  ranked = rank_cap(thirty);
  ASSERT_EQ(ranked.size(), 20u);
  EXPECT_EQ(ranked.front().title, "t129");
  EXPECT_EQ(ranked.back().title, "t110");
}

TEST(ContentSearchText, TheJsonFormLeavesAbsentKeysOutInTableOrder) {
  // A chat hit in a project has no client_id, item_id or target, and those keys must vanish
  // instead of appearing as null. The score prints as 0.7, the shortest text that reads back as
  // the same float32.
  const SearchHit chat{.kind = "chat",
                       .project_id = "p1",
                       .thread_id = "th1",
                       .title = "Plans \xC2\xB7 Spring",
                       .snippet = "s",
                       .score = 0.7F};
  EXPECT_EQ(json::to_compact(chat),
            R"({"kind":"chat","project_id":"p1","thread_id":"th1","title":"Plans · Spring","snippet":"s","score":0.7})");
  // 2.1785715 is 3/7 + 1.75 in float32, the "Tagline" score from above, here checked as printed
  // digits.
  const SearchHit brain{.kind = "brain",
                        .client_id = "c1",
                        .item_id = "m1",
                        .target = "memory",
                        .title = "Acme",
                        .snippet = "x",
                        .score = 2.1785715F};
  EXPECT_EQ(json::to_compact(brain),
            R"({"kind":"brain","client_id":"c1","item_id":"m1","target":"memory","title":"Acme","snippet":"x","score":2.1785715})");
  // With each optional filled in, this pins the complete key order. A whole number keeps its ".0".
  const SearchHit all{.kind = "chat",
                      .project_id = "p",
                      .client_id = "c",
                      .thread_id = "t",
                      .item_id = "i",
                      .target = "client",
                      .title = "T",
                      .snippet = "S",
                      .score = 2.0F};
  EXPECT_EQ(json::to_compact(all),
            R"({"kind":"chat","project_id":"p","client_id":"c","thread_id":"t","item_id":"i","target":"client","title":"T","snippet":"S","score":2.0})");
}

// Two projects, a client and a talent, and helpers that lay out their stores.
class ContentSearchTest : public test::TempRootTest {
 protected:
  // Registers p1 "Spring Shoot", p2 "Autumn Book", client c1 "Acme" and talent t1 "Tali"; the
  // expected titles below end in these names.
  void SetUp() override {
    types::Registry reg;
    for (auto [id, title] : {std::pair{"p1", "Spring Shoot"}, std::pair{"p2", "Autumn Book"}}) {
      types::Project row;
      row.id = id;
      row.title = title;
      row.status = "Active";
      reg.projects.push_back(row);
      fs::create_directories(root() / "projects" / id);
    }
    reg.clients.push_back(types::Client{.id = "c1", .name = "Acme"});
    reg.talents.push_back(types::Talent{.id = "t1", .name = "Tali"});
    write(root() / "registry.json", json::to_pretty(reg));
    // Must follow the write: a registry cached earlier in the process could otherwise be used in
    // place of this file.
    registry::forget_registry_cache();
  }

  // Makes the parent folders first, so the helpers can be called in any order on an empty root.
  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    test::spit(path, bytes);
  }

  // A thread with its index row and its messages' contents.
  void thread(const std::string& context, const std::string& id, const std::string& title,
              const std::vector<std::string>& contents) {
    // The context is a project id such as "p1" or a client form such as "client:c1"; the folder
    // and the scope word are both derived from it.
    const fs::path folder = chat_sync::context_dir(context);
    const fs::path index = chat_sync::threads_path(folder);
    std::vector<chat::ChatThread> rows;
    // Rows already in the index are read back and kept, so several threads can be added to one
    // context. A garbled index throws and ends the test.
    if (fs::exists(index)) rows = json::from_text_or_throw<std::vector<chat::ChatThread>>(test::slurp(index));
    const std::string scope(chat_sync::scope_word_of(context));
    rows.push_back(chat::ChatThread{.id = id, .project_id = context, .scope = scope, .title = title,
                                    .created_at = "2026-01-01T00:00:00Z"});
    write(index, json::to_pretty(rows));
    Json messages = Json::array();
    // Numbers the message ids and also fills the last digit of the seconds, so the timestamps stay
    // well formed for up to ten messages.
    int n = 0;
    for (const auto& c : contents) {
      messages.push_back({{"id", id + "-m" + std::to_string(n)},
                          {"role", "user"},
                          {"content", c},
                          {"timestamp", "2026-01-01T00:00:0" + std::to_string(n) + "Z"}});
      ++n;
    }
    write(chat_sync::thread_path(folder, id), messages.dump(2));
  }

  // Writes one JSON object per line and replaces the entity's whole file, so a second call for the
  // same entity drops the earlier items. Clients and talents both live under "clients".
  void memory(const std::string& entity, const std::vector<std::pair<std::string, std::string>>& items) {
    std::string lines;
    for (const auto& [id, text] : items) {
      lines += json::to_compact(types::MemoryItem{.id = id, .client_id = entity, .kind = "note", .text = text,
                                                  .created_at = "2026-01-01T00:00:00Z"});
      lines += "\n";
    }
    write(root() / "clients" / entity / "memory.jsonl", lines);
  }

  // Values are Json, so a fact can be a number as well as a string. The whole profile is replaced
  // on each call.
  void facts(const std::string& entity, const std::vector<std::pair<std::string, Json>>& facts) {
    types::ClientProfile profile;
    for (const auto& [key, value] : facts)
      profile.facts.push_back(types::ProfileFact{.key = key, .value = value, .source = "team",
                                                 .updated_at = "2026-01-01T00:00:00Z", .confidence = "team"});
    write(root() / "clients" / entity / "profile.json", json::to_pretty(profile));
  }

  // Only builds the path; the folder appears when a test writes a text into it, which lets one
  // test put a link there instead.
  fs::path doc_text(const std::string& entity) const {
    return root() / "clients" / entity / "documents" / ".doc-text";
  }

  // Adds to the project's existing comments, unlike shotlists(), which replaces the whole file.
  void comment(const std::string& project, const std::string& id, const std::string& user,
               const std::string& target_type, const std::string& text) {
    const fs::path path = root() / "projects" / project / "comments.json";
    Json doc = fs::exists(path) ? Json::parse(test::slurp(path)) : Json{{"comments", Json::array()}};
    doc["comments"].push_back({{"id", id},
                               {"user_id", "u1"},
                               {"user_name", user},
                               {"target_type", target_type},
                               {"target_id", "a1"},
                               {"text", text},
                               {"timestamp", "2026-01-01T00:00:00Z"}});
    write(path, doc.dump(2));
  }

  void shotlists(const std::string& project, const std::vector<types::Shotlist>& lists) {
    write(root() / "projects" / project / "shotlists.json", json::to_pretty(lists));
  }

  // Shots are given as title and description pairs, in the order they are to be stored.
  static types::Shotlist list(std::string id, std::string title, std::string note,
                              std::vector<std::pair<std::string, std::string>> shots = {}) {
    types::Shotlist l;
    l.id = std::move(id);
    l.title = std::move(title);
    l.note = std::move(note);
    int n = 0;
    for (auto& [t, d] : shots) {
      types::Shot s;
      // Reads l.id, since the id parameter has already been moved from. The first shot of "s1"
      // becomes "s1-s0".
      s.id = l.id + "-s" + std::to_string(n++);
      s.title = t;
      s.description = d;
      l.shots.push_back(std::move(s));
    }
    return l;
  }

  static std::vector<std::string> kinds(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.kind);
    return out;
  }

  // The title must match exactly. The pointer refers into the given vector and is valid only while
  // that vector lives unchanged; null means no such hit, so callers assert on it before use.
  static const SearchHit* find(const std::vector<SearchHit>& hits, std::string_view title) {
    for (const auto& h : hits)
      if (h.title == title) return &h;
    return nullptr;
  }

  // Every path under the data root, for "nothing was read or made".
  std::set<std::string> tree() const {
    // A set makes the comparison independent of the order in which the directory iterator returns
    // entries.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) out.insert(e.path().string());
    return out;
  }
};

TEST_F(ContentSearchTest, ScopesSelectGroupsInTheirFixedOrder) {
  // Each of the four groups gets one match for the same word, so the list of kinds shows exactly
  // which groups ran.
  thread("p1", "th1", "Lookbook plans", {"nothing"});
  memory("c1", {{"m1", "the lookbook for spring"}});
  comment("p1", "k1", "Ann", "asset", "the lookbook is late");
  shotlists("p2", {list("s1", "Lookbook shoot", "")});
  using Kinds = std::vector<std::string>;
  // No scopes means all groups. Names are matched with their case, so "Brain" selects nothing, and
  // an unknown name is ignored beside a known one. The fifth row asks for comments first, yet
  // chats still lead.
  const struct {
    std::vector<std::string> scopes;
    Kinds kinds;
  } cases[] = {
      {{}, {"chat", "brain", "comment", "shotlist"}},
      {{"brain"}, {"brain"}},
      {{"Brain"}, {}},
      {{"other"}, {}},
      {{"comments", "chats"}, {"chat", "comment"}},
      {{"shotlists", "other"}, {"shotlist"}},
  };
  for (const auto& c : cases) {
    // The padded, mixed-case query must be trimmed and lowered before it can match the stored
    // texts.
    EXPECT_EQ(kinds(search_content("  LookBook ", c.scopes)), c.kinds) << ::testing::PrintToString(c.scopes);
  }
}

TEST_F(ContentSearchTest, AShortQueryReadsNothing) {
  const auto before = tree();
  // "é" is one character in two bytes, so the minimum length counts characters. Blanks do not
  // count either: " a " is still too short.
  for (const char* query : {"a", " a ", "     ", "", "\xC3\xA9", " \n\t"}) {
    EXPECT_TRUE(search_content(query, {}).empty()) << query;
  }
  // Nothing listed the threads (listing makes each context's default thread).
  EXPECT_EQ(tree(), before);
  // A registry that cannot be read does not matter to a short query.
  const std::string registry_bytes = test::slurp(root() / "registry.json");
  write(root() / "registry.json", "{garbage");
  // Without this the search could go on using the good registry from memory and never meet the
  // garbled file.
  registry::forget_registry_cache();
  EXPECT_TRUE(search_content("x", {}).empty());
  // This query is long enough to need the registry, and an unreadable one gives no hits instead of
  // an exception.
  EXPECT_TRUE(search_content("xy", {}).empty());
  // A query of two characters over the readable registry does list the contexts.
  write(root() / "registry.json", registry_bytes);
  registry::forget_registry_cache();
  // The chats folder is still absent, so none of the searches so far listed a thread; the next
  // search must create it.
  EXPECT_FALSE(fs::exists(root() / "projects" / "p1" / "chats"));
  EXPECT_TRUE(search_content("xy", {}).empty());
  EXPECT_TRUE(fs::exists(root() / "projects" / "p1" / "chats"));
}

TEST_F(ContentSearchTest, ChatHitsTitlesMessagesAndContexts) {
  thread("p1", "title-only", "Spring campaign", {"nothing here", "nor here"});
  thread("p1", "both", "Spring notes", {"plan the spring launch with spring colours"});
  thread("p2", "equal", "Ideas", {"spring one", "spring two", "no match"});
  thread("client:c1", "client-thread", "Briefs", {"spring brief from the client"});
  const auto hits = search_content("spring", {"chats"});
  // Each of the four threads gives one hit at most, although "both" matches in title and message
  // and "equal" in two messages.
  ASSERT_EQ(hits.size(), 4u) << json::to_compact(hits);

  const SearchHit* title = find(hits, "Spring campaign \xC2\xB7 Spring Shoot");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->snippet, "Spring campaign");
  // The needle's 6 of the title's 15 bytes, 1.75 for starting the text, and 0.5 more because the
  // match is in the title: 2.65.
  EXPECT_EQ(title->score, 6.0F / 15.0F + 1.75F + 0.5F);
  EXPECT_EQ(title->project_id, "p1");
  EXPECT_EQ(title->thread_id, "title-only");
  EXPECT_FALSE(title->client_id);
  EXPECT_FALSE(title->target);

  const SearchHit* both = find(hits, "Spring notes \xC2\xB7 Spring Shoot");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->snippet, "plan the spring launch with spring colours");
  // The title gives 6/12 + 1.75 + 0.5 = 2.75 and the message 6/42 + 1.5, about 1.64. The higher
  // score is kept, yet the snippet comes from the message that matched.
  EXPECT_EQ(both->score, std::max(6.0F / 12.0F + 1.75F + 0.5F, 6.0F / 42.0F + 1.5F));

  const SearchHit* equal = find(hits, "Ideas \xC2\xB7 Autumn Book");
  ASSERT_TRUE(equal);
  // "spring one" and "spring two" are both 10 bytes and score 2.35 alike; the earlier message
  // supplies the snippet.
  EXPECT_EQ(equal->snippet, "spring one");
  EXPECT_EQ(equal->score, 6.0F / 10.0F + 1.75F);

  const SearchHit* client = find(hits, "Briefs \xC2\xB7 Acme");
  ASSERT_TRUE(client);
  // A client's thread is addressed by client_id with target "client", and project_id stays empty,
  // though the thread file itself stores the context as its project id.
  EXPECT_EQ(client->client_id, "c1");
  EXPECT_EQ(client->target, "client");
  EXPECT_FALSE(client->project_id);
  EXPECT_EQ(client->thread_id, "client-thread");
  // Ranked: the title-only hit and the title-and-message hit lead.
  EXPECT_EQ(hits[0].thread_id, "both");
  EXPECT_EQ(hits[1].thread_id, "title-only");
}

TEST_F(ContentSearchTest, BrainHitsMemoryFactsAndDocuments) {
  memory("c1", {{"m-terms", "lighting that is soft, " + repeat("and more words ", 20)},
                {"m-none", "nothing to see"}});
  memory("t1", {{"m-dash", "go -bold now"}, {"m-other", "bold alone"}});
  facts("c1", {{"brand_tagline", "bold"}});
  facts("t1", {{"brand_tagline", 3}});
  // Only notes.txt may produce a hit. The capitalised extension and the .md file hold the same
  // words and must be passed over.
  write(doc_text("c1") / "notes.txt", "the soft lighting notes");
  write(doc_text("c1") / "NOTES.TXT", "the soft lighting notes in capitals");
  write(doc_text("c1") / "other.md", "soft lighting");

  // Terms found at word starts, not the needle as a substring: the snippet starts at the front.
  auto hits = scan_brain("soft lighting");
  ASSERT_EQ(hits.size(), 2u) << json::to_compact(hits);
  EXPECT_EQ(hits[0].item_id, "m-terms");
  EXPECT_EQ(hits[0].target, "memory");
  EXPECT_EQ(hits[0].title, "Acme");
  EXPECT_EQ(hits[0].client_id, "c1");
  // Both words occur but not as one phrase, so there is no position or share to score and the item
  // gets a flat 2.0.
  EXPECT_EQ(hits[0].score, 2.0F);
  EXPECT_TRUE(hits[0].snippet.starts_with("lighting that is soft, and more")) << hits[0].snippet;
  EXPECT_TRUE(hits[0].snippet.ends_with(kEll));
  EXPECT_EQ(hits[1].target, "document");
  // A document is identified by its file name without the extension, and its title puts that name
  // before the entity's.
  EXPECT_EQ(hits[1].item_id, "notes");
  EXPECT_EQ(hits[1].title, "notes \xC2\xB7 Acme");
  EXPECT_EQ(hits[1].snippet, "the soft lighting notes");

  // Only an excluded word: every memory item is matched as a plain substring of the needle.
  hits = scan_brain("-bold");
  ASSERT_EQ(hits.size(), 1u) << json::to_compact(hits);
  EXPECT_EQ(hits[0].item_id, "m-dash");
  // "-bold" covers 5 of the 12 bytes of "go -bold now" and follows a space: 5/12 + 1.5, about
  // 1.92. "bold alone" lacks the dash and does not match.
  EXPECT_EQ(hits[0].score, 5.0F / 12.0F + 1.5F);

  // Facts read as "key with spaces: value", a number as its JSON text.
  hits = scan_brain("tagline: ");
  ASSERT_EQ(hits.size(), 2u) << json::to_compact(hits);
  EXPECT_EQ(hits[0].snippet, "brand tagline: bold");
  EXPECT_EQ(hits[0].target, "fact");
  // The id keeps the stored key with its underscore; only the searched text shows a space there.
  EXPECT_EQ(hits[0].item_id, "brand_tagline");
  EXPECT_EQ(hits[1].snippet, "brand tagline: 3");
  EXPECT_EQ(hits[1].client_id, "t1");
  EXPECT_EQ(hits[1].title, "Tali");
}

TEST_F(ContentSearchTest, PipesAndLinksAmongDocumentTextsAreSkipped) {
  write(doc_text("c1") / "plain.txt", "a velvet sample");
  // Holds the searched word, so following either link below would show up as an extra hit.
  write(root() / "outside" / "secret.txt", "velvet outside the client");
  fs::create_symlink(root() / "outside" / "secret.txt", doc_text("c1") / "link.txt");
  // Opening a pipe for reading blocks until something opens it for writing, which would hang a
  // search that treated it as an ordinary text.
  ASSERT_EQ(::mkfifo((doc_text("c1") / "pipe.txt").c_str(), 0600), 0);
  // A link in place of a whole texts folder leads out of the entity's folder too.
  fs::create_directories(root() / "clients" / "t1" / "documents");
  fs::create_directory_symlink(root() / "outside", doc_text("t1"));

  // Runs on another thread so that a hang can be noticed. A future from std::async waits for its
  // task when destroyed, so merely giving up would leave the test stuck.
  auto search = std::async(std::launch::async, [] { return scan_brain("velvet"); });
  if (search.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening the write end releases a reader blocked on the pipe, so the test can end.
    const int fd = ::open((doc_text("c1") / "pipe.txt").c_str(), O_WRONLY | O_NONBLOCK);
    // With O_NONBLOCK the open fails at once when no reader is waiting, giving a negative
    // descriptor that must not be closed.
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the search blocked on the pipe";
  }
  const auto hits = search.get();
  ASSERT_EQ(hits.size(), 1u) << json::to_compact(hits);
  EXPECT_EQ(hits[0].item_id, "plain");
}

TEST_F(ContentSearchTest, TheBrainGroupStopsAfterTheEntityThatFillsIt) {
  // One below, exactly at, and above the limit of 60. The limit is checked only after an entity is
  // finished: 59 lets the talent in and gives 60 hits, 60 stops there, and 70 is kept whole and
  // not cut back.
  for (const std::size_t first : {59u, 60u, 70u}) {
    std::vector<std::pair<std::string, std::string>> items;
    for (std::size_t i = 0; i < first; ++i) items.push_back({"m" + std::to_string(i), "orchid " + std::to_string(i)});
    memory("c1", items);
    memory("t1", {{"t-m", "orchid from the talent"}});
    const auto hits = scan_brain("orchid");
    // The client is scanned before the talent, so a talent hit can only be the last one.
    const bool talent_seen = !hits.empty() && hits.back().client_id == "t1";
    EXPECT_EQ(talent_seen, first < 60) << first;
    EXPECT_EQ(hits.size(), first < 60 ? first + 1 : first) << first;
    // The cap of 20 belongs to the ranking in search_content; scan_brain returns its hits uncut.
    EXPECT_EQ(search_content("orchid", {"brain"}).size(), 20u) << first;
  }
}

TEST_F(ContentSearchTest, CommentAndShotListHits) {
  comment("p1", "k1", "Ann", "asset", "the dune shot needs work");
  comment("p2", "k2", "Bo", "board_item", "nothing");
  auto hits = search_content("dune", {"comments"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, "comment");
  // The comment's own target_type is passed on as the hit's target.
  EXPECT_EQ(hits[0].target, "asset");
  EXPECT_EQ(hits[0].item_id, "k1");
  EXPECT_EQ(hits[0].project_id, "p1");
  EXPECT_EQ(hits[0].title, "Ann \xC2\xB7 Spring Shoot");
  EXPECT_EQ(hits[0].snippet, "the dune shot needs work");

  // The first shot has the same title and text as the list, so both are matched against "Beach
  // dunes" and differ only in what is added for the list itself. The second shot does not contain
  // the word and gives no hit.
  shotlists("p2", {list("s1", "Beach", "dunes", {{"Beach", "dunes"}, {"Wide", "no"}})});
  hits = search_content("dunes", {"shotlists"});
  ASSERT_EQ(hits.size(), 2u) << json::to_compact(hits);
  EXPECT_EQ(hits[0].title, "Beach \xC2\xB7 Autumn Book");
  EXPECT_EQ(hits[0].snippet, "Beach dunes");
  // Both start from 5/11 + 1.5; the list gets 0.25 on top and therefore ranks first.
  EXPECT_EQ(hits[0].score, hits[1].score + 0.25F);
  EXPECT_EQ(hits[1].title, "Beach \xC2\xB7 Beach \xC2\xB7 Autumn Book");
  // A shot's hit carries the id of its list, not the shot's own "s1-s0".
  EXPECT_EQ(hits[1].item_id, "s1");
  EXPECT_EQ(hits[1].project_id, "p2");
  EXPECT_FALSE(hits[1].target);

  std::vector<types::Shotlist> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(list("l" + std::to_string(i), "Dunes " + std::to_string(i), ""));
  shotlists("p1", thirty);
  // Thirty from p1 and the two in p2. The scan reports them all, and only the full search cuts the
  // group to 20.
  EXPECT_EQ(scan_shotlists("dunes").size(), 32u);
  EXPECT_EQ(search_content("dunes", {"shotlists"}).size(), 20u);
}

TEST_F(ContentSearchTest, UnreadableStoresContributeNothing) {
  thread("p1", "good", "Quartz ideas", {"quartz"});
  // Replaces only the message file, so the thread's row and title in the index stay readable.
  write(chat_sync::thread_path(chat_sync::context_dir("p1"), "good"), "garbage");
  thread("p2", "fine", "Other", {"quartz in p2"});
  // A folder where the memory file should be makes reading fail even for a user who may open any
  // file. The client's facts must still be searched.
  fs::create_directories(root() / "clients" / "c1" / "memory.jsonl");
  facts("c1", {{"mineral", "quartz"}});
  write(root() / "projects" / "p1" / "shotlists.json", "{not a list");
  shotlists("p2", {list("s2", "Quartz", "")});
  comment("p1", "k1", "Ann", "asset", "quartz");

  const auto hits = search_content("quartz", {});
  std::vector<std::string> seen;
  for (const auto& h : hits) seen.push_back(h.kind + ":" + h.title);
  // The broken shot list in p1 does not keep p2's from matching. Groups follow one another in
  // fixed order, and ranking applies within a group: 6/12 + 1.75 + 0.5 = 2.75 for the title match,
  // then 6/12 + 1.75 = 2.25 for the message in p2.
  EXPECT_EQ(seen, (std::vector<std::string>{"chat:Quartz ideas \xC2\xB7 Spring Shoot", "chat:Other \xC2\xB7 Autumn Book",
                                            "brain:Acme", "comment:Ann \xC2\xB7 Spring Shoot",
                                            "shotlist:Quartz \xC2\xB7 Autumn Book"}));
  // The garbled thread still matches by its title alone.
  EXPECT_EQ(hits[0].snippet, "Quartz ideas");
}

}  // namespace
}  // namespace zorv::search
