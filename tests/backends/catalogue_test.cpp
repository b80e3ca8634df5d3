// The coding-agent catalogue: the rows and their lookup, and the executable search on PATH over
// a temporary folder tree.

#include "backends/catalogue.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace zorv::backends {
namespace {

namespace fs = std::filesystem;

// The ids are compared as one list, so their order is fixed along with the names. Lookup matches
// the whole id byte for byte: "codex" is found, while "Codex", " codex" and the empty string are
// not.
TEST(BackendCatalogue, FiveRowsLookedUpByTheirExactId) {
  std::vector<std::string> ids;
  for (const auto& s : kBackends) ids.emplace_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "cursor", "pi"}));
  // An empty title in the second column stands for a null result from spec().
  for (const auto& [id, found] : std::vector<std::pair<std::string, std::string>>{
           {"codex", "Codex"}, {"cursor", "Cursor"}, {"Codex", ""}, {" codex", ""}, {"codex ", ""},
           {"CLAUDE", ""}, {"", ""}}) {
    SCOPED_TRACE(id);
    const BackendSpec* s = spec(id);
    EXPECT_EQ(s ? std::string(s->title) : "", found);
  }
  // The message quotes the rejected id as it came, leading space included, and lists the known ids
  // in table order.
  const AppError e = unknown_backend(" Codex");
  EXPECT_EQ(std::string(e.kind()), "client");
  ASSERT_NE(e.get<app_error::Client>(), nullptr);
  EXPECT_EQ(e.get<app_error::Client>()->status, 404);
  EXPECT_EQ(e.get<app_error::Client>()->text,
            "Unknown backend ' Codex'. Known backends: claude, codex, gemini, cursor, pi.");
  EXPECT_EQ(spec("cursor")->binaries.front(), "cursor-agent");
  EXPECT_EQ(spec("claude")->extra_env.size(), 5u);
  EXPECT_FALSE(spec("gemini")->key_slot_login_type);
}

// The prompt stays one argument whatever it contains, so "fix it; rm -rf /" is not split at its
// spaces or semicolon. Without a model the flag is left out altogether, not passed with an empty
// value.
TEST(BackendCatalogue, RunArgumentsKeepThePromptWholeAndTheModelLast) {
  EXPECT_EQ(print_flag_args("fix it; rm -rf /", std::nullopt),
            (std::vector<std::string>{"-p", "fix it; rm -rf /"}));
  EXPECT_EQ(print_flag_args("p", "m1"), (std::vector<std::string>{"-p", "p", "--model", "m1"}));
  EXPECT_EQ(codex_args("p", "m1"),
            (std::vector<std::string>{"exec", "--skip-git-repo-check", "p", "--model", "m1"}));
  EXPECT_EQ(spec("codex")->build_args("q", std::nullopt),
            (std::vector<std::string>{"exec", "--skip-git-repo-check", "q"}));
  EXPECT_EQ(spec("pi")->build_args("q", std::nullopt), (std::vector<std::string>{"-p", "q"}));
}

class BinarySearch : public test::TempRootTest {
 protected:
  fs::path make(const std::string& rel, fs::perms perms) {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the script is written
    // out before its mode is set. Setting the mode replaces all permission bits, which keeps the
    // result independent of the umask.
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
    return p;
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(root() / rel);
    return (root() / rel).native();
  }
};

TEST_F(BinarySearch, OnlyRegularFilesWithAnExecuteBitCountAndThePathIsAsFormed) {
  // This is mode 0601: only others may execute. The file must still be found, so a search that
  // looked at the owner's execute bit alone would fail here.
  const fs::path real = make("real/codex", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_exec);
  make("noexec/codex", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(root() / "dirs/codex");
  fs::create_directories(root() / "links");
  fs::create_symlink(real, root() / "links/codex");
  fs::create_directories(root() / "dangling");
  fs::create_symlink(root() / "nowhere/codex", root() / "dangling/codex");
  const std::string r = dir("real"), n = dir("noexec"), d = dir("dirs"), l = dir("links"), g = dir("dangling");
  const std::vector<std::string_view> names = {"codex"};
  struct Case {
    std::string path;
    std::optional<fs::path> found;
  };
  // Empty entries contribute nothing: ":" + r splits into "" and r, and the match comes from r.
  // The first entry with a usable file wins, which is why the link is reported although the real
  // file follows it on the path.
  const std::vector<Case> cases = {
      {":" + r, real},
      {r + ":", real},
      {"::" + r + "::", real},
      {d + "::" + r, real},       // a folder named like the program is passed over
      {n + ":" + r, real},        // so is a file without execute bits
      {g + ":" + l + ":" + r, fs::path(l) / "codex"},  // a link is reported under its own path
      {n + ":" + d + ":" + g, std::nullopt},
      {"", std::nullopt},
      {":::", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(find_binary_in(c.path, names), c.found);
  }
}

// The result follows the table, not the path or the order of creation. "cursor" lies in the second
// folder and pi was made first, yet the answer is claude, cursor, pi.
TEST_F(BinarySearch, InstalledIdsComeInTableOrder) {
  const auto exec = fs::perms::owner_all;
  make("bin/pi", exec);
  make("bin/claude", exec);
  make("other/cursor-agent", exec);
  make("bin/cursor", exec);  // the name of the id, not of the executable
  const std::string path = dir("bin") + ":" + dir("other");
  EXPECT_EQ(installed_backend_ids_in(path), (std::vector<std::string>{"claude", "cursor", "pi"}));
  EXPECT_TRUE(installed_backend_ids_in("").empty());
}

}  // namespace
}  // namespace zorv::backends
