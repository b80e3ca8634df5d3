#include "registry/registry_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "json/json.hpp"
#include "registry/project_list_text.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry_test_util.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

struct timespec ctime_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ctim;
}

class RegistryCacheTest : public StoreTest {
 protected:
  ~RegistryCacheTest() override { forget_registry_cache(); }

  // The fake clock put well past every file's status-change time, so the cache trusts a file's
  // identity alone instead of comparing its bytes.
  void trust_identities() {
    const SystemTime later =
        SystemTime(std::chrono::system_clock::now().time_since_epoch()) + std::chrono::minutes(10);
    const auto d = later - zorv::clock().now_utc();
    if (d.count() > 0) advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }

  // Waits (spinning, a few milliseconds at most) until the file system stamps changes with a
  // time after `t`, so that a change to a file cannot keep its old status-change time. Outside
  // tests a file is trusted by identity only long after that.
  void until_timestamps_pass(const struct timespec& t) {
    const fs::path probe = root() / "probe";
    for (;;) {
      write_text(probe, "x");
      const struct timespec now = ctime_of(probe);
      if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec > t.tv_nsec)) break;
    }
  }

  static Registry titled(const std::string& title) {
    Registry r;
    r.projects.push_back(project("p1", title));
    return r;
  }
};

// Changes made behind the process's back, each keeping as much of the old identity as a
// program can: the same size, the old modification time restored.
struct BackChange {
  const char* name;
  std::function<void(const fs::path&, const std::string&)> apply;
};

void restore_mtime(const fs::path& p, const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

const BackChange kBackChanges[] = {
    {"replaced by rename",
     [](const fs::path& p, const std::string& text) {
       struct stat st{};
       ASSERT_EQ(::stat(p.c_str(), &st), 0);
       const fs::path tmp = p.string() + ".other";
       zorv::test::spit(tmp, text);
       restore_mtime(tmp, st.st_mtim);
       fs::rename(tmp, p);
     }},
    {"rewritten in place, old modification time restored",
     [](const fs::path& p, const std::string& text) {
       struct stat st{};
       ASSERT_EQ(::stat(p.c_str(), &st), 0);
       zorv::test::spit(p, text);
       restore_mtime(p, st.st_mtim);
     }},
};

TEST_F(RegistryCacheTest, AnUnchangedFileIsParsedOnceAndReadsStayEqualToAFreshParse) {
  put(titled("Alpha"));
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted by identity" : "compared byte for byte");
    if (trusted) trust_identities();
    forget_registry_cache();
    const auto first = load_registry_shared();
    const auto second = load_registry_shared();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(*second, normalize_registry(on_disk()));
    // A copy for a caller that changes it leaves the shared parse alone.
    Registry copy = load_registry();
    copy.projects[0].title = "Changed";
    EXPECT_EQ(load_registry_shared()->projects[0].title, "Alpha");
  }
}

TEST_F(RegistryCacheTest, AChangeBehindTheProcesssBackIsSeenByTheNextRead) {
  for (bool trusted : {false, true}) {
    for (const BackChange& change : kBackChanges) {
      SCOPED_TRACE(std::string(change.name) + (trusted ? ", trusted by identity" : ", racy"));
      put(titled("Alpha"));
      if (trusted) trust_identities();
      ASSERT_EQ(load_registry().projects[0].title, "Alpha");
      ASSERT_EQ(load_registry().projects[0].title, "Alpha");
      const std::string before = read_text(registry_path());
      std::string after = before;
      after.replace(after.find("Alpha"), 5, "Bravo");
      ASSERT_EQ(after.size(), before.size());
      if (trusted) until_timestamps_pass(ctime_of(registry_path()));
      change.apply(registry_path(), after);
      EXPECT_EQ(load_registry().projects[0].title, "Bravo");
      EXPECT_EQ(load_registry_current().projects[0].title, "Bravo");
      EXPECT_EQ(list_projects(std::nullopt)->at(0).title, "Bravo");
      // And back again, to the very bytes the first read saw.
      if (trusted) until_timestamps_pass(ctime_of(registry_path()));
      change.apply(registry_path(), before);
      EXPECT_EQ(load_registry().projects[0].title, "Alpha");
    }
  }
}

// A parse that nobody holds any more is read over by the next one: nothing of it may leak into
// the new rows, and a parse that a reader still holds must stay exactly as that reader saw it.
TEST_F(RegistryCacheTest, AReloadNeverChangesAParseAReaderHoldsNorKeepsWhatTheOldOneHad) {
  Registry full = titled("Alpha");
  full.version = 3;
  full.projects[0].linear_issue_id = "L-1";
  full.projects[0].client_id = "c1";
  full.projects[0].cover = "cover.jpg";
  full.projects[0].talent_ids = {"t1", "t2"};
  full.projects[0].needs_default_rename = true;
  full.projects.push_back(project("p2", "Second", "o1"));
  full.clients.push_back(client("c1", "Client", "o1"));
  full.orgs.push_back(org("o1"));
  Registry bare = titled("Bravo");
  bare.projects[0].status = " Draft ";  // normalised when read: two versions of one parse
  const auto replace = [](const Registry& r) {
    kBackChanges[0].apply(registry_path(), json::to_pretty(r));
  };
  put(full);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "old parse held by a reader" : "old parse let go");
    replace(full);
    std::shared_ptr<const Registry> reader = load_registry_shared();
    ASSERT_EQ(*reader, full);
    if (!held) reader.reset();
    for (const Registry* next : {&bare, &full, &bare}) {
      replace(*next);
      EXPECT_EQ(*load_registry_shared(), normalize_registry(*next));
      EXPECT_EQ(load_registry_current(), normalize_registry(*next));
    }
    if (reader) {
      EXPECT_EQ(*reader, full);
    }
  }
}

TEST_F(RegistryCacheTest, CardListsAreReusedOnlyWhileTheRegistryAndTheDataRootStayTheSame) {
  Registry r = titled("Alpha");
  r.projects[0].cover = "cover.jpg";
  put(r);
  fs::create_directories(root() / "projects");
  trust_identities();
  // The command's text, kept from its second request on, follows the same changes.
  const auto text_follows = [](const std::vector<types::ProjectCard>& cards) {
    const std::string expected = json::to_compact(cards);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list_projects_text(std::nullopt), expected);
  };
  const auto all = list_projects(std::nullopt);
  text_follows(*all);
  EXPECT_EQ(list_projects(std::nullopt).get(), all.get());
  const auto none = list_projects("o9");
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(list_projects("o9").get(), none.get());
  EXPECT_EQ(all->at(0).cover_path, (root() / "projects/p1/images/cover.jpg").string());

  // A folder of the old layout appearing in the data root moves the cover.
  until_timestamps_pass(ctime_of(root()));
  fs::create_directories(root() / "p1" / "images");
  const auto moved = list_projects(std::nullopt);
  EXPECT_EQ(moved->at(0).cover_path, (root() / "p1/images/cover.jpg").string());
  text_follows(*moved);

  // A save, and an account transition, each give a list built anew.
  until_timestamps_pass(ctime_of(registry_path()));
  save_registry_unchecked(titled("Bravo"));
  const auto saved = list_projects(std::nullopt);
  EXPECT_EQ(saved->at(0).title, "Bravo");
  text_follows(*saved);
  forget_registry_cache();
  EXPECT_NE(list_projects(std::nullopt).get(), saved.get());
}

TEST_F(RegistryCacheTest, ASaveInThisProcessReplacesTheCachedCopyWithWhatItWrote) {
  put(titled("Alpha"));
  ASSERT_EQ(load_registry().projects[0].title, "Alpha");
  Registry next = load_registry();
  next.projects[0].title = "Bravo";
  next.projects[0].status = "Draft";  // read back normalised, as a fresh read gives it
  save_registry(next);
  const auto read = load_registry_shared();
  EXPECT_EQ(read->projects[0].title, "Bravo");
  EXPECT_EQ(read->projects[0].status, "Active");
  EXPECT_EQ(read.get(), load_registry_shared().get());
  EXPECT_EQ(load_registry_current(), normalize_registry(on_disk()));
}

TEST_F(RegistryCacheTest, NoParseOutlivesAnAccountTransitionOrAForget) {
  put(titled("Alpha"));
  trust_identities();
  const struct {
    const char* name;
    std::function<void()> apply;
  } drops[] = {
      {"account transition", [] { (void)account_boundary::begin_transition(); }},
      {"forget", [] { forget_registry_cache(); }},
  };
  for (const auto& drop : drops) {
    SCOPED_TRACE(drop.name);
    const auto before = load_registry_shared();
    ASSERT_EQ(before.get(), load_registry_shared().get());
    drop.apply();
    const auto after = load_registry_shared();
    EXPECT_NE(before.get(), after.get());
    EXPECT_EQ(*before, *after);
  }
}

TEST_F(RegistryCacheTest, AFileThatBreaksAfterACachedReadGoesThroughTheLoadersRules) {
  put(titled("Alpha"));
  ASSERT_EQ(load_registry().projects[0].title, "Alpha");
  write_text(registry_path(), "{ not json");
  // Without a backup the tolerant read shows the empty registry and saves are refused, as for a
  // file that was never cached.
  EXPECT_EQ(load_registry(), Registry{});
  EXPECT_THROW(save_registry(titled("Bravo")), AppError);
  EXPECT_EQ(read_text(registry_path()), "{ not json");
  fs::remove(registry_path());
  EXPECT_EQ(load_registry(), Registry{});
}

}  // namespace
}  // namespace zorv::registry
