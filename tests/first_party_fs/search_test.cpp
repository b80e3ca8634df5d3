// fs_search over real trees: argument spellings, case, links, the content bounds, the hit bound,
// denied subtrees, FIFOs and sockets that must not block, and file-name hits against find(1).

#include "first_party_fs/search.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "core/text.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/mounts.hpp"
#include "first_party_fs/paths.hpp"
#include "platform/process.hpp"

namespace zorv::first_party_fs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::tool_error_of;

// Runs `h_fs_search` over small real trees and checks its JSON answer: the hits, the mode, how
// many entries were visited and whether the search was cut short. Each test builds its tree below
// the one granted folder, calls the tool, unwraps the result with `ok` and often reduces it to a
// set of paths. Two tests compare the tool with a second way to the same result, a plain
// line-by-line scan and the system's `find`, so a slip in a hand-written list is not the only
// thing that can fail.
class SearchTest : public test::FolderTest {
 protected:
  // `work_` is granted up front, so a search without a "path" covers this tree.
  void SetUp() override {
    work_ = folder(home_ / "Work");
    ASSERT_TRUE(add_mount(work_.string()).has_value());
  }
  // Unwraps a successful result. It uses EXPECT because ASSERT cannot return from a function with
  // a value, and a missing `structuredContent` becomes a null value. The dump is cut to 400
  // characters since answers can be long.
  static Json ok(const Json& result) {
    EXPECT_FALSE(result.contains("isError")) << result.dump().substr(0, 400);
    return result.value("structuredContent", Json());
  }
  // A set leaves the order of the hits open. It also hides a path that is listed twice, which is
  // why the table test compares `count` as well.
  static std::set<std::string> paths(const Json& answer) {
    std::set<std::string> out;
    for (const auto& r : answer["results"]) out.insert(r["path"]);
    return out;
  }
  fs::path work_;
};

// The tree has three entries that match "readme" without regard to case, but only the regular file
// may be reported. `visited` still counts all three, the folder and the link included.
TEST_F(SearchTest, ArgumentsModesAndCase) {
  file(work_ / "readme.md", "hello\n");
  folder(work_ / "README-dir");
  fs::create_symlink(work_ / "readme.md", work_ / "README.link");
  const std::string em = "\u2014";
  // A query of blanks and a query that is not a string are treated like a missing one.
  for (const Json& args : {Json::object(), Json{{"query", "   "}}, Json{{"query", 5}}}) {
    EXPECT_EQ(tool_error_of(h_fs_search(args)),
              std::make_pair(std::string("query_required"), std::string("fs_search needs a \"query\"")));
  }
  struct Case {
    Json args;
    std::string mode;
    std::set<std::string> hits;
  };
  const std::string readme = (work_ / "readme.md").string();
  // Arguments of the wrong type or spelling fall back to the default and are not refused: the
  // string "true" does not switch on case, and "Content" or 3 gives file-name mode. Surrounding
  // blanks are trimmed, so " content " does count. A case-sensitive "README" finds nothing,
  // because the only two names that hold it are a folder and a link.
  const Case cases[] = {
      {{{"query", " README "}}, "filename", {readme}},
      {{{"query", "README"}, {"case_sensitive", true}}, "filename", {}},
      {{{"query", "README"}, {"case_sensitive", "true"}}, "filename", {readme}},
      {{{"query", "readme"}, {"mode", "Content"}}, "filename", {readme}},
      {{{"query", "readme"}, {"mode", 3}}, "filename", {readme}},
      {{{"query", "hello"}, {"mode", " content "}}, "content", {readme}},
      {{{"query", "HELLO"}, {"mode", "content"}, {"case_sensitive", true}}, "content", {}},
      {{{"query", "readme"}, {"mode", "content"}}, "content", {}},  // names are not contents
  };
  for (const auto& c : cases) {
    const Json answer = ok(h_fs_search(c.args));
    EXPECT_EQ(answer["mode"], c.mode) << c.args.dump();
    EXPECT_EQ(paths(answer), c.hits) << c.args.dump();
    EXPECT_EQ(answer["count"], c.hits.size()) << c.args.dump();
    EXPECT_EQ(answer["truncated"], false);
    EXPECT_EQ(answer["visited"], 3) << c.args.dump();
  }
  EXPECT_EQ(ok(h_fs_search({{"query", " README "}}))["query"], "README");
  // The size is in bytes: "hello\n" has 6.
  EXPECT_EQ(ok(h_fs_search({{"query", "readme"}}))["results"][0], Json({{"path", readme}, {"size", 6}}));

  EXPECT_EQ(tool_error_of(h_fs_search({{"query", "x"}, {"path", readme}})),
            std::make_pair(std::string("not_a_directory"), "\"" + readme + "\" is a file " + em + " search a folder"));
  EXPECT_EQ(tool_error_of(h_fs_search({{"query", "x"}, {"path", "rel"}})).first, "absolute_path_required");
  // Emptying the list has to come last, since the searches above rely on the grant. Without a
  // "path" the tool gives its own, shorter `no_mounts` message and not the one of `resolve`.
  store({});
  EXPECT_EQ(tool_error_of(h_fs_search({{"query", "x"}})),
            std::make_pair(std::string("no_mounts"), std::string("No folders are granted to this workspace yet.")));
}

TEST_F(SearchTest, ContentBounds) {
  std::string lines;
  // 25 lines match, so the limit of 20 per file has something to cut; the hits kept are the first
  // 20.
  for (int i = 1; i <= 25; ++i) lines += "needle " + std::to_string(i) + "\n";
  file(work_ / "many.txt", lines);
  file(work_ / "long.txt", "other\n\t\t" + std::string(300, 'n') + "\r\n");
  // "needle\n" is 7 bytes, so this file has exactly 262144 and is still searched. The next one has
  // 262145 and is skipped whole.
  file(work_ / "exact.txt", std::string(262144 - 7, 'a') + "needle\n");
  file(work_ / "over.txt", std::string(262145 - 7, 'a') + "needle\n");
  // The length is passed because a string built from the bare literal would end at the NUL, and
  // the file would then be plain text with a hit.
  file(work_ / "binary.txt", std::string("needle\0", 7));
  // A lone `\xe9` is not valid UTF-8, so the whole file is passed over although its first word
  // matches.
  file(work_ / "latin1.txt", "needle caf\xe9\n");
  const Json answer = ok(h_fs_search({{"query", "needle"}, {"mode", "content"}}));
  std::map<std::string, Json> by_name;
  for (const auto& r : answer["results"]) by_name[fs::path(r["path"].get<std::string>()).filename()] = r["matches"];
  // Only `many.txt` and `exact.txt` remain: `over.txt`, `binary.txt` and `latin1.txt` are skipped,
  // and `long.txt` does not hold the word.
  ASSERT_EQ(by_name.size(), 2u) << answer.dump().substr(0, 600);
  ASSERT_EQ(by_name["many.txt"].size(), 20u);
  EXPECT_EQ(by_name["many.txt"][19], Json({{"line", 20}, {"text", "needle 20"}}));
  ASSERT_EQ(by_name["exact.txt"].size(), 1u);
  EXPECT_EQ(by_name["exact.txt"][0]["line"], 1);
  // The line is trimmed of its tabs and cut to 240 characters.
  const Json long_line = ok(h_fs_search({{"query", "nnnn"}, {"mode", "content"}}));
  ASSERT_EQ(long_line["count"], 1);
  EXPECT_EQ(long_line["results"][0]["matches"][0], Json({{"line", 2}, {"text", std::string(240, 'n')}}));
}

// Content hits are the lines that hold the query, each once, numbered as the file's lines: line
// breaks of both kinds, a last line without one, several hits in one line, empty lines, letters
// whose lower case is shorter or longer in bytes, and queries that hold a line break themselves.
TEST_F(SearchTest, ContentHitsAreTheLinesThatHoldTheQuery) {
  struct Case {
    const char* name;
    std::string text;
    Json args;
    // Line numbers and trimmed texts. Where this is empty, the row is judged by the reference scan
    // alone.
    std::vector<std::pair<int, std::string>> want;
  };
  auto content = [](std::string q, bool sensitive = false) {
    return Json{{"query", std::move(q)}, {"mode", "content"}, {"case_sensitive", sensitive}};
  };
  const std::vector<Case> cases = {
      {"crlf and a last line without a break", "a Foo\r\nfoo foo FOO\r\n\r\nbar\nxfoo", content("foo"),
       {{1, "a Foo"}, {2, "foo foo FOO"}, {5, "xfoo"}}},
      {"case sensitive", "Foo\nfoo\nFOO\n", content("foo", true), {{2, "foo"}}},
      {"a hit at the very start and end", "foo\n\n\nendfoo", content("FOO"), {{1, "foo"}, {4, "endfoo"}}},
      {"letters that change byte length", "\u0130stanbul\nK\u00f6ln \u212a\nplain\n", content("istanbul"),
       {}},
      {"a dotted capital I folds", "\u0130STANBUL\nx\n", content("i\u0307stanbul"), {}},
      {"kelvin sign", "\u212aelvin\nkelvin\n", content("kelvin"), {{1, "\u212aelvin"}, {2, "kelvin"}}},
      {"multibyte before the hit", "\u00c4\u00d6\u00dc caf\u00c9 x\n\u00e9t\u00e9 CAF\u00c9\n", content("caf\u00e9"),
       {{1, "\u00c4\u00d6\u00dc caf\u00c9 x"}, {2, "\u00e9t\u00e9 CAF\u00c9"}}},
      {"a query across a line break never matches", "foo\nbar\n", content("foo\nbar"), {}},
      {"a carriage return inside the query", "x\rfoo\nfoo\r\nbar\n", content("x\rfoo"), {{1, "x\rfoo"}}},
      {"a query across a carriage return and a line break", "foo\r\nbar\n", content("foo\r\nbar"), {}},
      {"spaces only in the query's middle", "a  b\na b\n", content("a b"), {{2, "a b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is rebuilt for each row so that a single file answers. The grant goes by path and
    // still holds for the new folder.
    fs::remove_all(work_);
    folder(work_);
    file(work_ / "f.txt", c.text);
    const Json answer = ok(h_fs_search(c.args));
    std::vector<std::pair<int, std::string>> got;
    for (const auto& r : answer["results"]) {
      for (const auto& m : r["matches"]) got.emplace_back(m["line"].get<int>(), m["text"].get<std::string>());
    }
    // The reference: every line folded on its own.
    std::vector<std::pair<int, std::string>> reference;
    const bool sensitive = c.args["case_sensitive"].get<bool>();
    // The query is trimmed and folded as the tool is expected to do it; otherwise the reference
    // would look for different text.
    const std::string query(text::trim(c.args["query"].get<std::string>()));
    const std::string needle = sensitive ? query : text::to_lower(query);
    std::size_t start = 0;
    int number = 0;
    // Stopping at the end of the text means that a final line break opens no further line:
    // "foo\nbar\n" has two lines, not three.
    while (start < c.text.size()) {
      std::size_t nl = c.text.find('\n', start);
      std::string line = c.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Only a carriage return directly before a line feed belongs to the break. One at the end of
      // a last line without a break stays part of the text.
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      ++number;
      // Folding one line at a time keeps the line numbers right even when a letter changes its
      // length in bytes.
      if ((sensitive ? line : text::to_lower(line)).find(needle) != std::string::npos) {
        reference.emplace_back(number, std::string(text::trim(line)));
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    EXPECT_EQ(got, reference);
    // The reference shares `trim` and `to_lower` with the code base, so the literal list is a
    // check that does not depend on them.
    if (!c.want.empty()) EXPECT_EQ(got, c.want);
  }
}

// With 201 matching files the search stops at 200 hits without visiting the last one, and says
// that it was cut. With exactly 200 files it reaches the same count but has nothing left over, so
// `truncated` must be false.
TEST_F(SearchTest, TheHitBoundStopsBeforeTheNextItem) {
  for (int i = 0; i < 201; ++i) file(work_ / ("hit" + std::to_string(i)), "");
  const Json answer = ok(h_fs_search({{"query", "hit"}}));
  EXPECT_EQ(answer["count"], 200);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["visited"], 200);
  fs::remove(work_ / "hit0");
  const Json exactly = ok(h_fs_search({{"query", "hit"}}));
  EXPECT_EQ(exactly["count"], 200);
  EXPECT_EQ(exactly["truncated"], false);
}

TEST_F(SearchTest, DeniedSubtreesAreCountedOnceAndNeverEntered) {
  file(work_ / ".ssh" / "id_config_match");
  file(work_ / ".ssh" / "deep" / "match");
  // The one visited entry is `.ssh` itself. Both files in it would match, so entering the folder
  // would change the hits as well as the count.
  EXPECT_EQ(ok(h_fs_search({{"query", "match"}})), Json({{"count", 0}, {"mode", "filename"}, {"query", "match"},
                                                          {"results", Json::array()}, {"truncated", false},
                                                          {"visited", 1}}));
  // Deeper than 16 levels below the start is never read.
  fs::path deep = work_;
  // `match1` lies in the first `d` and `match17` in the seventeenth. The first sixteen are found,
  // and the last is beyond the bound.
  for (int i = 1; i <= 17; ++i) {
    deep /= "d";
    file(deep / ("match" + std::to_string(i)));
  }
  const Json answer = ok(h_fs_search({{"query", "match"}}));
  EXPECT_EQ(answer["count"], 16);
  // Linked folders are never searched, nor linked files reported.
  fs::create_directory_symlink(work_ / "d", work_ / "linked");
  // Following `linked` would reach the same chain under a second name and raise the count.
  EXPECT_EQ(ok(h_fs_search({{"query", "match"}}))["count"], 16);
}

// A FIFO and a socket in the tree: their names count in file-name mode, and content mode never
// waits on them.
TEST_F(SearchTest, FifosAndSocketsNeverBlock) {
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a search that
  // opened it plainly would hang.
  ASSERT_EQ(::mkfifo((work_ / "pipe-needle").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (work_ / "sock-needle").string();
  // `sun_path` is a small fixed array. The strict comparison leaves room for the closing NUL that
  // `strcpy` adds.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sock.c_str());
  // Binding is enough to create the socket's entry in the folder; nothing has to listen on it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  file(work_ / "text", "needle\n");
  // The two hits are the FIFO and the socket, since the name `text` does not hold the query.
  EXPECT_EQ(ok(h_fs_search({{"query", "needle"}}))["count"], 2);
  const Json content = ok(h_fs_search({{"query", "needle"}, {"mode", "content"}}));
  EXPECT_EQ(paths(content), std::set<std::string>{(work_ / "text").string()});
  ::close(s);
}

// File-name hits are what find -P lists as files under the root, filtered the same way (no deny
// listed or protected component, not deeper than the bound).
TEST_F(SearchTest, FileNameHitsMatchFind) {
  const char* names[] = {"Alpha.txt", "beta.md", "\xc3\x89t\xc3\xa9.txt", "gamma", "\xce\xa9mega.txt", "notes.TXT"};
  int i = 0;
  for (const char* name : names) {
    file(work_ / name);
    // The remainder of `i` spreads the names over `sub0` to `sub2`, so each name appears at three
    // depths.
    file(work_ / ("sub" + std::to_string(i % 3)) / name);
    file(work_ / ("sub" + std::to_string(i % 3)) / "inner" / name);
    ++i;
  }
  // The folder name starts with `.env.` and is denied, so `a.txt` must be left out although its
  // own name matches.
  file(work_ / ".env.d" / "a.txt");
  fs::create_symlink(work_ / "Alpha.txt", work_ / "link.txt");
  process::Options o;
  // `-P` keeps `find` from following links and `-type f` lists regular files only, which leaves
  // out `link.txt` as the tool does.
  o.args = {"-P", work_.string(), "-type", "f"};
  auto found = process::run("find", o);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->exit_code, 0);
  std::set<std::string> expected;
  std::istringstream lines(found->out);
  for (std::string line; std::getline(lines, line);) {
    // `find` knows nothing of the deny list, so its output is filtered with the same functions.
    // The tree is too shallow for the depth bound to need a filter too.
    if (deny_reason(line) || in_protected_tree(line)) continue;
    // Only the last component is tested, in lower case, so `notes.TXT` belongs to the expected
    // set.
    if (text::to_lower(fs::path(line).filename().native()).find(".txt") != std::string::npos) expected.insert(line);
  }
  EXPECT_EQ(paths(ok(h_fs_search({{"query", ".txt"}}))), expected);
}

}  // namespace
}  // namespace zorv::first_party_fs
