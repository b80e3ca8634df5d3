// Chat contexts: scope words, the context folder of each form of context id, the owner checks of
// a local change and the four outcomes of a pulled one.
#include "chat_sync/contexts.hpp"

#include <gtest/gtest.h>

#include "chat_store_fixture.hpp"
#include "support/error_text.hpp"

namespace zorv::chat_sync::test {
namespace {

using zorv::test::message_of;

class ChatContextsTest : public ChatStoreTest {};

// Checks the folder for a context id when no organisation is named. The scope word comes from the
// id's prefix alone, so it is right even for entities that are gone and names that are refused.
TEST_F(ChatContextsTest, ScopeWordsAndFolders) {
  write_registry({"o1", "o2"}, {{"p1", "o1"}}, {{"c1", "o1"}}, {{"t1", "o1"}});
  project_dir("p1");
  // Prefixes match exactly and need the colon: `Client:c1` and `talent` are ordinary project ids.
  // A well-formed client or talent id that the registry does not list gives a 410 error, while a
  // project id that is not listed still gets a path. Reserved names are compared without regard to
  // case, as `PROJECTS` shows.
  struct Case {
    std::string id;
    std::string word;
    std::string folder;  // relative to the data root, or "error: <message>"
  } cases[] = {
      {"home", "project", "home/o1"},
      {"p1", "project", "projects/p1"},
      {"legacy", "project", "legacy"},
      {"client:c1", "client", "clients/c1"},
      {"talent:t1", "talent", "clients/t1"},
      {"client:", "client", "error: io: Invalid name: \"\""},
      {"Client:c1", "project", "Client:c1"},
      {"talent", "project", "talent"},
      {"client:gone", "client", "error: request rejected (410): This client was deleted."},
      {"talent:c9", "talent", "error: request rejected (410): This talent was deleted."},
      {"../x", "project", "error: io: Invalid name: \"../x\""},
      // Entries of the data root itself are no project folders.
      {"activity", "project", "error: io: Invalid name: \"activity\""},
      {"PROJECTS", "project", "error: io: Invalid name: \"PROJECTS\""},
      {".secrets", "project", "error: io: Invalid name: \".secrets\""},
      {"settings.json", "project", "error: io: Invalid name: \"settings.json\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scope::of(c.id).word(), c.word) << c.id;
    std::string got;
    try {
      // The folder and the error text share one string, so the table can hold both kinds of
      // result.
      got = fs::relative(context_dir(c.id), root()).generic_string();
    } catch (const AppError& e) {
      got = "error: " + e.message();
    }
    EXPECT_EQ(got, c.folder) << c.id;
  }
  // Project folders are never created; entity folders only for listed entities.
  EXPECT_FALSE(fs::exists(root() / "legacy"));
  EXPECT_FALSE(fs::exists(root() / "clients" / "gone"));
  EXPECT_TRUE(fs::is_directory(root() / "clients" / "t1"));

  // A known scope word wins over the id, so `talent` with `client:c1` gives Talent. An empty word
  // or an unknown one, such as `Client` with a capital, falls back to the prefix of the id.
  EXPECT_EQ(Scope::resolve("talent", "client:c1"), Scope::Talent);
  EXPECT_EQ(Scope::resolve("", "talent:t1"), Scope::Talent);
  EXPECT_EQ(Scope::resolve("Client", "talent:t1"), Scope::Talent);
  EXPECT_EQ(Scope::resolve("project", "client:c1"), Scope::Project);
  // Unlike resolve, context_dir_for does not settle a disagreement between scope and id but
  // throws.
  EXPECT_EQ(message_of([] { context_dir_for(Scope::Client, "p1"); }),
            "chat scope client does not match context id p1");
}

TEST_F(ChatContextsTest, ContextOfAnOrganisation) {
  // The organisations o1 and o2 each own something here, and p0 is listed without an owner, so
  // that ownership errors can be told apart from missing entries.
  write_registry({"o1", "o2"}, {{"p1", "o1"}, {"p2", "o2"}, {"p0", std::nullopt}},
                 {{"c1", "o1"}}, {{"t1", "o2"}});
  project_dir("p1");
  // "home" of a named organisation, trimmed, whatever organisation is active (o1 here).
  EXPECT_EQ(context_dir_for_org("home", " o2 "), root() / "home" / "o2");
  EXPECT_TRUE(fs::is_directory(root() / "home" / "o2"));
  EXPECT_EQ(context_dir_for_org("p1", "o1"), root() / "projects" / "p1");
  // The organisation is checked before the context: `nowhere` with `zz` complains about zz. Being
  // listed without an owner (p0) and not being listed (unknown) end in the same error. An
  // organisation id that is no valid name is reported as such and not as unavailable.
  struct Case {
    std::string context;
    std::string org;
    std::string error;
  } cases[] = {
      {"home", "zz", "chat workspace zz is not available"},
      {"nowhere", "zz", "chat workspace zz is not available"},
      {"p0", "o1", "chat context p0 has no workspace owner"},
      {"unknown", "o1", "chat context unknown has no workspace owner"},
      {"p2", "o1", "chat context p2 belongs to workspace o2, not o1"},
      {"talent:t1", "o1", "chat context talent:t1 belongs to workspace o2, not o1"},
      {"home", "a/b", "io: Invalid name: \"a/b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { context_dir_for_org(c.context, c.org); }), c.error) << c.context;
  }
  // An unlisted context gives an empty result and not an error. For `home` the answer is the
  // active organisation.
  EXPECT_EQ(resolve_context_org("unknown"), std::nullopt);
  EXPECT_EQ(resolve_context_org("client:c1"), "o1");
  EXPECT_EQ(resolve_context_org("home"), "o1");
}

// A pulled change may arrive before the registry knows its context, so a missing owner, entity or
// organisation gives NotYet and no exception. OtherOrg needs a known owner that differs, as with
// p2. Invalid is for what waiting cannot mend: a scope that contradicts the prefix, or a name that
// is not allowed.
TEST_F(ChatContextsTest, PulledChangesFindTheirFolderOrWait) {
  write_registry({"o1", "o2"}, {{"p1", "o1"}, {"p2", "o2"}, {"p0", std::nullopt}},
                 {{"c1", "o1"}}, {{"t1", "o1"}});
  project_dir("p1");
  struct Case {
    Scope scope;
    std::string context;
    std::string org;
    PulledContextDir::Kind kind;
  } cases[] = {
      {Scope::Project, "p1", "o1", PulledContextDir::Ready},
      {Scope::Project, "p2", "o1", PulledContextDir::OtherOrg},
      {Scope::Project, "p0", "o1", PulledContextDir::NotYet},
      {Scope::Project, "p9", "o1", PulledContextDir::NotYet},
      {Scope::Project, "home", "o2", PulledContextDir::Ready},
      {Scope::Project, "home", "o9", PulledContextDir::NotYet},
      {Scope::Client, "client:c1", "o1", PulledContextDir::Ready},
      {Scope::Talent, "talent:t1", "o1", PulledContextDir::Ready},
      {Scope::Client, "client:c9", "o1", PulledContextDir::NotYet},
      {Scope::Talent, "client:c1", "o1", PulledContextDir::Invalid},
      {Scope::Project, "a..b", "o1", PulledContextDir::Invalid},
      {Scope::Project, "activity", "o1", PulledContextDir::Invalid},
  };
  for (const Case& c : cases) {
    const PulledContextDir got = context_dir_for_pulled_org(c.scope, c.context, c.org);
    EXPECT_EQ(got.kind, c.kind) << c.context;
    // context_dir_for takes no organisation, so it cannot stand as the expected value for the home
    // of o2. That folder is compared separately after the loop.
    if (got.kind == PulledContextDir::Ready && c.context != "home") {
      EXPECT_EQ(got.dir, context_dir_for(c.scope, c.context));
    }
  }
  EXPECT_EQ(context_dir_for_pulled_org(Scope::Project, "home", "o2").dir, root() / "home" / "o2");
  // This mismatch throws, while Talent with `client:c1` above comes back as Invalid. A caller has
  // to handle both.
  EXPECT_EQ(message_of([] { context_dir_for_pulled_org(Scope::Client, "home", "o1"); }),
            "chat scope client does not match context id home");
}

// The thread index lies in the same folder as the transcripts. A thread called `.threads` would
// get the path chats/.threads.json, which is the index itself, so such ids are refused before a
// path is made.
TEST_F(ChatContextsTest, StoreFileNamesAreNoThreadIds) {
  const fs::path folder = project_dir("p1");
  EXPECT_EQ(thread_path(folder, "t1"), folder / "chats" / "t1.json");
  EXPECT_EQ(threads_path(folder), folder / "chats" / ".threads.json");
  for (const char* id : {".threads", ".general.tombstones", "", "a/b"}) {
    EXPECT_TRUE(message_of([&] { thread_path(folder, id); }).starts_with("io: Invalid name: ")) << id;
  }
}

// `held` lives until the end of the test, so the second lock is taken while the first is still
// owned. It has to throw at once, since a lock that waited here would wait for its own thread for
// ever.
TEST_F(ChatContextsTest, TakingTheStoreLockTwiceOnOneThreadIsCaught) {
  ChatStoreLock held;
  EXPECT_THROW(ChatStoreLock again, std::logic_error);
}

}  // namespace
}  // namespace zorv::chat_sync::test
