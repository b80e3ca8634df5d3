/*
 * Checks how a chat scope id is turned into a folder and into the files kept there. A name is
 * validated first, then the kind of scope picks the location: home depends on the active
 * organisation, projects on which layout exists, and clients and talents on an existing folder or
 * the registry. Home and client folders are created on lookup, while project folders are only
 * computed. The last tests cover the helpers that shorten and display text.
 */
#include "workspace/paths.hpp"

#include <gtest/gtest.h>

#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using test::put;

class PathsTest : public test::WorkspaceTest {};

TEST_F(PathsTest, HomeScopeFollowsTheActiveOrganisation) {
  auto plain = chat_scope_dir_in(root(), "home");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, root() / "home");
  EXPECT_TRUE(fs::is_directory(*plain));

  // With an active organisation the same scope id moves to a subfolder, so "home" means a
  // different folder for each organisation.
  set_active_org("a1");
  auto keyed = chat_scope_dir_in(root(), "home");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, root() / "home" / "a1");
  EXPECT_TRUE(fs::is_directory(*keyed));

  // Without a settings choice the registry's first organisation is active.
  fs::remove(root() / "settings.json");
  types::Registry r;
  r.orgs = {test::org("o1"), test::org("o2")};
  write_registry(r);
  EXPECT_EQ(*chat_scope_dir_in(root(), "home"), root() / "home" / "o1");
}

TEST_F(PathsTest, ProjectScopesUseTheCurrentLayoutWhenItExists) {
  EXPECT_EQ(*chat_scope_dir_in(root(), "Home"), root() / "Home");  // case matters: a project id
  // Looking up a project creates nothing. Otherwise the lookup itself would leave a legacy folder
  // behind.
  EXPECT_FALSE(fs::exists(root() / "Home"));
  fs::create_directories(root() / "projects" / "Home");
  EXPECT_EQ(*chat_scope_dir_in(root(), "Home"), root() / "projects" / "Home");
  // A file is enough to choose the current layout.
  put(root() / "projects" / "p2", "x");
  EXPECT_EQ(workspace_dir_in(root(), "p2"), root() / "projects" / "p2");
  EXPECT_EQ(workspace_dir_path("p3"), root() / "p3");
}

TEST_F(PathsTest, ClientAndTalentScopes) {
  struct Case {
    std::string scope;
    bool registry;
    std::vector<std::string> clients, talents;
    std::optional<int> status;  // none: the folder clients/<id>
    std::string text;
  };
  // Rows three and four register the id only as the other kind, which reads as deleted (410). With
  // no registry file the answer is 404.
  const Case cases[] = {
      {"client:c1", true, {"c1"}, {}, std::nullopt, ""},
      {"talent:t1", true, {}, {"t1"}, std::nullopt, ""},
      {"client:c1", true, {}, {"c1"}, 410, "request rejected (410): This client was deleted."},
      {"talent:t1", true, {"t1"}, {}, 410, "request rejected (410): This talent was deleted."},
      {"client:c1", false, {}, {}, 404, "request rejected (404): Client c1 not found"},
      {"talent:t9", false, {}, {}, 404, "request rejected (404): Talent t9 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    // An existing folder is accepted without asking the registry, so one left by an earlier row
    // would hide the error the next row expects.
    fs::remove_all(root() / "clients");
    fs::remove(root() / "registry.json");
    if (c.registry) {
      types::Registry r;
      for (const auto& id : c.clients) r.clients.push_back(test::client(id));
      for (const auto& id : c.talents) r.talents.push_back(test::talent(id));
      write_registry(r);
    }
    auto dir = chat_scope_dir_in(root(), c.scope);
    if (!c.status) {
      ASSERT_TRUE(dir) << dir.error().message();
      // "client:" and "talent:" are both seven characters long, so substr(7) leaves the bare id:
      // "talent:t1" gives "t1".
      EXPECT_EQ(*dir, root() / "clients" / c.scope.substr(7));
      EXPECT_TRUE(fs::is_directory(*dir));
    } else {
      ASSERT_FALSE(dir);
      ASSERT_TRUE(dir.error().is<app_error::Client>());
      EXPECT_EQ(dir.error().get<app_error::Client>()->status, *c.status);
      EXPECT_EQ(dir.error().message(), c.text);
      EXPECT_FALSE(fs::exists(root() / "clients" / c.scope.substr(7)));
    }
  }
  // An existing folder is used whatever the registry says; both kinds share it.
  fs::remove(root() / "registry.json");
  fs::create_directories(root() / "clients" / "x1");
  EXPECT_EQ(*chat_scope_dir_in(root(), "client:x1"), root() / "clients" / "x1");
  EXPECT_EQ(*chat_scope_dir_in(root(), "talent:x1"), root() / "clients" / "x1");
}

TEST_F(PathsTest, InvalidNamesAreRefusedBeforeAnythingIsMade) {
  // For a prefixed scope only the part after the colon is checked and quoted, so "client:" reports
  // an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"client:", "io: Invalid name: \"\""},
      {"client:../x", "io: Invalid name: \"../x\""},
      {"../x", "io: Invalid name: \"../x\""},
      {"a/b", "io: Invalid name: \"a/b\""},
      {"~p", "io: Invalid name: \"~p\""},
  };
  for (const auto& [scope, text] : cases) {
    SCOPED_TRACE(scope);
    for (auto r : {chat_scope_dir_in(root(), scope), chat_images_dir(scope), chat_history_path(scope),
                   partial_output_path(scope)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), text);
    }
  }
  // partial_output_path makes folders for a valid scope, so an empty root shows that the check
  // comes before that step.
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(PathsTest, ScopeFiles) {
  EXPECT_EQ(*chat_images_dir("home"), root() / "home" / "images");
  EXPECT_EQ(*chat_images_dir_str("p1"), (root() / "p1" / "images").string());
  fs::create_directories(root() / "clients" / "c1");
  EXPECT_EQ(*chat_images_dir("client:c1"), root() / "clients" / "c1" / "chat-images");
  EXPECT_FALSE(fs::exists(root() / "clients" / "c1" / "chat-images"));  // made by the image store
  EXPECT_EQ(*chat_history_path("client:c1"), root() / "clients" / "c1" / "chat-history.json");
  EXPECT_EQ(*design_sessions_path("p1"), root() / "p1" / "design-sessions.json");
  EXPECT_FALSE(fs::exists(root() / "p1"));

  // Unlike the lookups above, this one makes its folder, and p1 along with it.
  auto partial = partial_output_path("p1");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, root() / "p1" / ".partial" / "current.txt");
  EXPECT_TRUE(fs::is_directory(root() / "p1" / ".partial"));
}

TEST_F(PathsTest, HomeFolderThatCannotBeMadeIsAnIoError) {
  // A regular file holds the name, so the folder cannot be created there.
  put(root() / "home", "a file where the folder belongs");
  auto dir = chat_scope_dir_in(root(), "home");
  ASSERT_FALSE(dir);
  EXPECT_STREQ(dir.error().kind(), "io");
}

TEST(PathText, TruncateCharsCountsBytes) {
  // The limit counts the bytes kept before the ellipsis. In the third row a cut after 2 bytes
  // would split the two-byte letter, so it moves back to "h". An empty text fits into 0 and gets
  // no ellipsis, while "x" is reduced to the ellipsis alone.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 3, "abc"},
      {"ab  cd", 4, "ab\u2026"},
      {"h\u00e9llo", 2, "h\u2026"},
      {"x", 0, "\u2026"},
      {"", 0, ""},
      {"ab\u3000cd", 5, "ab\u2026"},  // trailing Unicode white space goes too
  };
  for (const auto& [in, max, out] : cases) EXPECT_EQ(truncate_chars(in, max), out) << in << " " << max;
}

TEST(PathText, DisplayNameOf) {
  // A path without a usable last name is shown whole, as with "a/..", while a final "." is skipped
  // and "a/b/." gives "b".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b.png", "b.png"}, {"/", "/"}, {"", ""}, {"a/..", "a/.."}, {"a/b/.", "b"}, {".", "."}, {"b.png", "b.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_name_of(in), out) << in;
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD.
  EXPECT_EQ(path_text(fs::path("/x/\xff.png")), "/x/\uFFFD.png");
}

}  // namespace
}  // namespace zorv::workspace
