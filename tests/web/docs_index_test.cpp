// The documentation search: query words, heading slugs, sections cut by lines (fences, "#x"
// headings, preambles), scores, excerpt windows over multi-byte text, ranking ties by anchor,
// the registry guides, and a temporary docs folder with the listing caps, skipped files, a linked
// folder and the modification-time fingerprint; a pipe and a link to a large file beside a file.

#include "web/docs_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "support/temp_root.hpp"

namespace zorv::docs_index {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> anchors(const std::vector<DocHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.anchor);
  return out;
}

TEST(DocsIndexText, QueryWordsAndSlugs) {
  const struct {
    const char* query;
    Strings words;
  } queries[] = {
      {"?!. ,;", {}},
      {"a b c d", {}},
      {"Hook EVENTS x", {"hook", "events"}},
      {"\xC3\x89t\xC3\xA9 caf\xC3\xA9", {"\xC3\x89t\xC3\xA9", "caf\xC3\xA9"}},  // only ASCII is lowered
      {"hook hook", {"hook", "hook"}},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18",
       {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12", "w13", "w14", "w15", "w16"}},
  };
  for (const auto& q : queries) EXPECT_EQ(query_words(q.query), q.words) << q.query;

  const struct {
    const char* heading;
    const char* slug;
  } slugs[] = {
      {"Hooks.json Schema (rev 2)", "hooksjson-schema-rev-2"},
      {"--- A  B ---", "a-b"},
      {"???", ""},
      {"\xC3\x89t\xC3\xA9 Plan", "\xC3\x89t\xC3\xA9-plan"},
  };
  for (const auto& s : slugs) EXPECT_EQ(slug(s.heading), s.slug) << s.heading;
}

TEST(DocsIndexText, SectionsFollowTheLineRules) {
  const std::string doc =
      "Preamble text\r\n"
      "# First\n"
      "# Second\n"
      "body of second\n"
      "```\n"
      "# not a heading\n"
      "```\n"
      "  ##Third##  \n"
      "#x\n"
      "tail\n";
  const auto entries = section_markdown("docs/a.md", doc);
  const std::vector<DocEntry> want = {
      {"docs/a.md", "", "docs/a.md", "Preamble text"},
      {"docs/a.md", "Second", "docs/a.md#second", "body of second\n```\n# not a heading\n```"},
      {"docs/a.md", "x", "docs/a.md#x", "tail"},
  };
  EXPECT_EQ(entries, want);
  EXPECT_TRUE(section_markdown("s", "").empty());
  EXPECT_EQ(section_markdown("s", "# ???\nbody").at(0).anchor, "s#");
}

TEST(DocsIndexText, ShippedDocumentsAndRegistryGuides) {
  std::set<std::string> sources;
  for (const auto& e : shipped_entries()) sources.insert(e.source);
  EXPECT_EQ(sources, (std::set<std::string>{"docs/ai-harness/ARCHITECTURE.md", "docs/ai-harness/HOOKS.md",
                                            "docs/ai-harness/UI-GAP-PLAN.md",
                                            "docs/ai-harness/WINDOWS-LOADER-MYSTERY.md"}));
  const auto& guides = registry_guide_entries();
  // The carried snapshot's guides are the descriptions of its two guide tools.
  Strings guide_anchors;
  for (const auto& g : guides) guide_anchors.push_back(g.anchor);
  EXPECT_EQ(guide_anchors, (Strings{"registry#mcp-design-get-guide", "registry#mcp-canvas-get-guidelines"}));

  const auto picked = guide_entries_from(R"({"artifacts":[
      {"id":"a","tags":[7,"Style-GUIDE"],"text":"  body a "},
      {"id":"b","category":"Guides","title":"Bee","description":"from description"},
      {"id":"my-guide","text":"   "},
      {"id":"c","category":"other","text":"not a guide"},
      "junk"]})");
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, (std::vector<DocEntry>{{"a", "a", "registry#a", "body a"},
                                            {"b", "Bee", "registry#b", "from description"}}));
  EXPECT_FALSE(guide_entries_from("{"));
  EXPECT_TRUE(guide_entries_from("[]")->empty());
}

class DocsFolderTest : public test::TempRootTest {
 protected:
  fs::path docs() const { return root() / "docs"; }
};

TEST_F(DocsFolderTest, ScoresExcerptsAndRanking) {
  // Heading alone scores 4, body hits count up to 5 each, repeated query words count twice.
  write(docs() / "b.md", "# Zorblat notes\nnothing here\n");
  write(docs() / "a.md", "# Other\n" + std::string("zorblat ") + "zorblat zorblat zorblat zorblat zorblat zorblat zorblat zorblat\n");
  write(docs() / "c.md", "# Other\nzorblat zorblat zorblat zorblat\n");
  auto hits = search_in(docs(), "zorblat", 20);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(anchors(hits), (Strings{"docs/a.md#other", "docs/b.md#zorblat-notes", "docs/c.md#other"}));
  EXPECT_EQ(hits[0].score, 5u);
  EXPECT_EQ(hits[1].score, 4u);  // b and c tie: by anchor
  EXPECT_EQ(hits[2].score, 4u);
  EXPECT_EQ(hits[1].excerpt, "nothing here");
  EXPECT_EQ(search_in(docs(), "zorblat zorblat", 20)[0].score, 10u);
  EXPECT_EQ(hits[0].to_json(), (nlohmann::json{{"anchor", "docs/a.md#other"}, {"excerpt", hits[0].excerpt},
                                               {"heading", "Other"}, {"score", 5}, {"source", "docs/a.md"}}));

  // A match at byte 100 of a 1,000-byte ASCII body: the window starts at byte 40, cut at both ends.
  std::string body(1000, 'x');
  for (std::size_t i = 10; i < body.size(); i += 10) body[i] = ' ';
  body.replace(100, 7, "quizzle");
  body[99] = ' ';
  write(docs() / "long.md", "# L\n" + body);
  hits = search_in(docs(), "quizzle", 5);
  ASSERT_EQ(hits.size(), 1u);
  const std::string window(text::trim(body.substr(40, 280)));
  EXPECT_EQ(hits[0].excerpt, "\xE2\x80\xA6" + window + "\xE2\x80\xA6");

  // Multi-byte text: the start moves down to a character boundary of the stored body.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";  // 80 bytes of é
  wide += "x\xE2\x82\xACmatchword tail";
  write(docs() / "wide.md", "# W\n" + wide);
  hits = search_in(docs(), "matchword", 5);
  ASSERT_EQ(hits.size(), 1u);
  // The word is at byte 84; 84 - 60 = 24 is a boundary (twelve é before it).
  EXPECT_EQ(hits[0].excerpt, "\xE2\x80\xA6" + wide.substr(24));
  std::string shifted;
  for (int i = 0; i < 40; ++i) shifted += "\xC3\xA9";
  shifted += "xx\xE2\x82\xACmatchword tail";
  write(docs() / "wide.md", "# W\n" + shifted);
  hits = search_in(docs(), "matchword", 5);
  ASSERT_EQ(hits.size(), 1u);
  // The word is at byte 85; byte 25 is inside an é, so the window starts at 24.
  EXPECT_EQ(hits[0].excerpt, "\xE2\x80\xA6" + shifted.substr(24));

  EXPECT_TRUE(search_in(docs(), "?? a", 5).empty());
}

TEST_F(DocsFolderTest, LimitsAreClamped) {
  for (int i = 0; i < 30; ++i) write(docs() / ("f" + std::to_string(i) + ".md"), "# H\nflibber\n");
  EXPECT_EQ(search_in(docs(), "flibber", 0).size(), 1u);
  EXPECT_EQ(search_in(docs(), "flibber", 7).size(), 7u);
  EXPECT_EQ(search_in(docs(), "flibber", 100).size(), 20u);
}

TEST_F(DocsFolderTest, TheFolderWalkSkipsWhatItMustAndNoticesChanges) {
  for (int i = 0; i < 250; ++i) write(docs() / "many" / ("m" + std::to_string(1000 + i) + ".md"), "# M\nmanyword\n");
  EXPECT_EQ(list_docs_folder(docs())->size(), 200u);
  EXPECT_EQ(fs_entries(docs()).size(), 200u);
  fs::remove_all(docs() / "many");

  write(docs() / "big.md", "# Big\nbigword " + std::string(600000 - 14, 'b'));
  write(docs() / "latin1.md", "# L\nlatinword caf\xE9\n");
  write(docs() / "notes.MD", "# N\nupperword\n");
  write(root() / "elsewhere" / "linked.md", "# K\nlinkword\n");
  fs::create_directory_symlink(root() / "elsewhere", docs() / "link");
  write(docs() / "one" / "same.md", "# Same\nsameword one\n");
  write(docs() / "two" / "same.md", "# Same\nsameword two\n");
  for (const char* w : {"bigword", "latinword", "upperword", "linkword"}) EXPECT_TRUE(search_in(docs(), w, 5).empty()) << w;
  const auto same = search_in(docs(), "sameword", 5);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].anchor, "docs/same.md#same");
  EXPECT_EQ(same[1].anchor, "docs/same.md#same");

  // The listing is the fingerprint: an edit that keeps size and time is not seen, a new time is.
  const fs::path file = docs() / "one" / "same.md";
  const auto stamp = fs::last_write_time(file);
  write(file, "# Same\nfreshwrd one\n");
  fs::last_write_time(file, stamp);
  EXPECT_TRUE(search_in(docs(), "freshwrd", 5).empty());
  fs::last_write_time(file, stamp + std::chrono::seconds(5));
  EXPECT_EQ(search_in(docs(), "freshwrd", 5).size(), 1u);

  // A missing folder contributes nothing, and the built-in sources still answer.
  fs::remove_all(docs());
  EXPECT_FALSE(list_docs_folder(docs()));
  EXPECT_TRUE(search_in(docs(), "sameword", 5).empty());
  EXPECT_FALSE(search_in(docs(), "hooks whitelist", 5).empty());
}

TEST_F(DocsFolderTest, APipeOrALinkBesideAFileIsSkippedAtOnce) {
  write(docs() / "a.md", "# Pipes\nplumbword in a plain file\n");
  const auto alone = search_in(docs(), "plumbword", 20);
  ASSERT_EQ(alone.size(), 1u);

  // A FIFO that no one writes to, and a link to a 2 GB sparse file whose own size passes the cap.
  const fs::path big = root() / "outside" / "big.md";
  write(big, "# Big\nplumbword\n");
  fs::resize_file(big, std::uint64_t{2} << 30);
  fs::create_symlink(big, docs() / "x.md");
  ASSERT_EQ(::mkfifo((docs() / "pipe.md").c_str(), 0600), 0);
  auto search = std::async(std::launch::async, [&] { return search_in(docs(), "plumbword", 20); });
  if (search.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening the write end releases a reader blocked on the pipe, so the test can end.
    const int fd = ::open((docs() / "pipe.md").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the search blocked on the pipe";
  }
  const auto beside = search.get();
  ASSERT_EQ(beside.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(beside[i].to_json(), alone[i].to_json());
}

}  // namespace
}  // namespace zorv::docs_index
