// The stamp-commit journal of the registry: its strict reader (a journal it refuses stays, and
// every guarded operation fails naming it), the refusals of a commit, the registry commit killed
// at every durable step and during its replay (registry and stamps both old or both new), and a
// commit racing the outgoing stamping.
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "sync/field_stamps.hpp"

namespace zorv::sync::field_stamps {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class RegistryCommitTest : public zorv::test::TempRootTest {
 protected:
  static types::Registry with_project(const std::string& title) {
    types::Registry r;
    types::Project p;
    p.id = "p1";
    p.title = title;
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00+00:00";
    r.projects.push_back(p);
    return r;
  }
  // The tests pass the project's title as `at`, so a registry and a store written together can be
  // matched by that one word. The value is JSON text, hence the quotes inside the string.
  static StampStore stamps_of(const std::string& at) {
    StampStore s;
    s.entities["project:p1"]["title"] = FieldStamp{at, "\"x\"", false};
    return s;
  }
  // save_unlocked takes no lock itself, so the store lock is held here until the function returns.
  static void put_stamps(const StampStore& s) {
    auto lock = registry::neighbours().stamps->lock_store();
    save_unlocked(s);
  }
  // Reads the file directly, since load_registry would first replay a waiting journal and change
  // the state being checked. An unreadable registry and one without projects both give an empty
  // string.
  static std::string title_on_disk() {
    const auto r = json::from_text<types::Registry>(zorv::test::slurp(registry::registry_path()));
    return r && !r->projects.empty() ? r->projects[0].title : "";
  }

  zorv::test::ScopedSyncServices sync_services;
};

TEST_F(RegistryCommitTest, TheJournalIsReadStrictlyAndAnUnreadableOneStays) {
  const std::string registry = json::to_compact(with_project("committed"));
  struct Case {
    const char* name;
    std::string text;
    bool applies;
  };
  // The accepted cases show that member order is free and unknown members are skipped. The refused
  // ones each break one rule: a repeated or missing member, an unknown kind, a value of the wrong
  // type, a byte outside 0 to 255, an incomplete stamp or cut-off text.
  const Case cases[] = {
      {"kind after the other members, unknown members ignored",
       R"({"x":1,"target":{"registry":)" + registry + R"(,"kind":"Registry","y":2},"stamps":{}})",
       true},
      {"a chat target", R"({"target":{"data":[91,93],"path":"projects/p1/chats/.threads.json","kind":"ChatMetadata"},"stamps":{"entities":{}}})",
       true},
      {"target twice", R"({"target":{"kind":"Registry","registry":)" + registry +
                           R"(},"target":{"kind":"Registry","registry":)" + registry +
                           R"(},"stamps":{}})",
       false},
      {"kind twice", R"({"target":{"kind":"Registry","kind":"Registry","registry":)" + registry +
                         R"(},"stamps":{}})",
       false},
      {"no stamps", R"({"target":{"kind":"Registry","registry":)" + registry + "}}", false},
      {"no target", R"({"stamps":{}})", false},
      {"no kind", R"({"target":{"registry":)" + registry + R"(},"stamps":{}})", false},
      {"another kind", R"({"target":{"kind":"Board","registry":)" + registry + R"(},"stamps":{}})",
       false},
      {"no registry", R"({"target":{"kind":"Registry"},"stamps":{}})", false},
      {"no data", R"({"target":{"kind":"ChatMetadata","path":"projects/p1/chats/.threads.json"},"stamps":{}})",
       false},
      {"a byte above 255", R"({"target":{"kind":"ChatMetadata","path":"projects/p1/chats/.threads.json","data":[256]},"stamps":{}})",
       false},
      {"a negative byte", R"({"target":{"kind":"ChatMetadata","path":"projects/p1/chats/.threads.json","data":[-1]},"stamps":{}})",
       false},
      {"a path that is a number", R"({"target":{"kind":"ChatMetadata","path":7,"data":[]},"stamps":{}})",
       false},
      {"a target that is a string", R"({"target":"Registry","stamps":{}})", false},
      {"a stamp without local", R"({"target":{"kind":"Registry","registry":)" + registry +
                                    R"(},"stamps":{"entities":{"a:b":{"f":{"at":"t","v":"1"}}}}})",
       false},
      {"not JSON", "{\"target\":", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories go, so that neither a refused journal nor a chat index written by an
    // earlier case can decide this one.
    fs::remove_all(root() / "activity");
    fs::remove_all(root() / "projects");
    registry::save_registry_unchecked(with_project("before"));
    put_stamps(stamps_of("before"));
    const std::string stamps_before = zorv::test::slurp(store_path());
    // The journal is put down last, after the old registry and stamps are in place, so the first
    // guarded operation below is the one that meets it.
    zorv::test::spit(registry_commit_path(), c.text);
    if (c.applies) {
      (void)registry::load_registry();
      EXPECT_FALSE(fs::exists(registry_commit_path()));
      // The applied journals carry empty stamps, so a store that differs from the seeded one shows
      // that the replay replaced it.
      EXPECT_NE(zorv::test::slurp(store_path()), stamps_before);
      continue;
    }
    // Every guarded operation fails on it, naming the journal, and nothing is written.
    const std::function<void()> guarded[] = {
        [] { (void)registry::load_registry(); },
        [] { registry::save_registry(types::Registry{}); },
        [] { (void)try_load_global(); },
        [] { with_registry_io([] {}); },
    };
    // The operations run one after another on the same journal, so the first refusal must not use
    // it up or move it aside, or the later ones would go through.
    for (const auto& op : guarded) {
      try {
        op();
        ADD_FAILURE() << "went through";
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is<app_error::Json>()) << e.what();
        EXPECT_NE(std::string(e.what()).find(registry_commit_path().string()), std::string::npos)
            << e.what();
      }
    }
    // The journal is compared byte for byte: it may be the last record of a commit, so a refusal
    // must not rewrite it.
    EXPECT_EQ(zorv::test::slurp(registry_commit_path()), c.text);
    EXPECT_EQ(title_on_disk(), "before");
    EXPECT_EQ(zorv::test::slurp(store_path()), stamps_before);
    EXPECT_FALSE(fs::exists(root() / "projects" / "p1" / "chats" / ".threads.json"));
  }
}

TEST_F(RegistryCommitTest, ReplayRefusalsKeepTheJournal) {
  struct Case {
    const char* name;
    std::string journal;
    bool backup;
    const char* error;
  };
  // The two journals parse, but their target path is refused at replay. In the third case the
  // journal is absent while a backup of it exists, which counts as a lost journal and not as no
  // commit pending.
  const Case cases[] = {
      {"a chat path above the data root",
       R"({"target":{"kind":"ChatMetadata","path":"../p1/chats/.threads.json","data":[]},"stamps":{}})",
       false, "invalid chat metadata target in field-stamp commit"},
      {"a chat path of two components",
       R"({"target":{"kind":"ChatMetadata","path":"chats/.threads.json","data":[]},"stamps":{}})",
       false, "invalid chat metadata target in field-stamp commit"},
      {"no journal but a backup of it", "", true, "is missing while older safety evidence exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "activity");
    // An empty text stands for no journal at all, not for an empty file.
    if (!c.journal.empty()) zorv::test::spit(registry_commit_path(), c.journal);
    const fs::path backup =
        registry_commit_path().parent_path() / "registry-stamp-commit.json.bak.20260101T000000000";
    if (c.backup) zorv::test::spit(backup, "{}");
    // Loading the stamps is enough to meet the journal; no registry call is needed.
    try {
      (void)try_load_global();
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      if (c.backup) {
        EXPECT_NE(std::string(e.what()).find(registry_commit_path().string()), std::string::npos);
      }
    }
    // The journal is there afterwards exactly if the case wrote one, so a refusal neither removes
    // nor creates it.
    EXPECT_EQ(fs::exists(registry_commit_path()), !c.journal.empty());
    EXPECT_FALSE(fs::exists(store_path()));
  }
}

TEST_F(RegistryCommitTest, ARegistryCommitWritesBothOrRefusesWithNothingWritten) {
  registry::save_registry_unchecked(with_project("old"));
  put_stamps(stamps_of("old"));
  const std::string registry_before = zorv::test::slurp(registry::registry_path());
  const std::string stamps_before = zorv::test::slurp(store_path());
  // A commit may pass the revision it read before preparing its data; a different count at commit
  // time refuses it. Passing nullopt leaves that check out.
  const std::uint64_t revision = registry::local_mutation_revision().load();

  struct Refusal {
    const char* name;
    std::function<void()> commit;
    const char* error;
  };
  // Differs from the store only in one stamp's time, which is enough for the commit to see that
  // the entity is not as the caller loaded it.
  StampStore moved = stamps_of("old");
  moved.entities["project:p1"]["title"].at = "moved";
  // The arguments are the new registry, the stamps the caller loaded, the stamps it wants and the
  // expected revision. The second case passes a correct revision and the third none, so their
  // refusals come from comparing stamps per entity.
  const Refusal refusals[] = {
      {"the counter moved",
       [&] { commit_registry_and_stamps(with_project("new"), stamps_of("old"), stamps_of("new"), revision + 1); },
       "Local state changed during registry replay; retrying"},
      {"the entity's stamps moved since the caller's load",
       [&] { commit_registry_and_stamps(with_project("new"), moved, stamps_of("new"), revision); },
       "sync field stamps changed during apply for project:p1; retry the pull"},
      {"the caller saw no entry that the store has",
       [&] { commit_registry_and_stamps(with_project("new"), StampStore{}, stamps_of("new"), std::nullopt); },
       "sync field stamps changed during apply for project:p1; retry the pull"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      r.commit();
      ADD_FAILURE() << "committed";
    } catch (const AppError& e) {
      // These refusals are Config errors whose messages call for another attempt, unlike the Json
      // error raised for an unreadable journal.
      EXPECT_TRUE(e.is<app_error::Config>());
      EXPECT_EQ(e.message(), r.error);
    }
    EXPECT_EQ(zorv::test::slurp(registry::registry_path()), registry_before);
    EXPECT_EQ(zorv::test::slurp(store_path()), stamps_before);
    EXPECT_FALSE(fs::exists(registry_commit_path()));
  }

  // An entity the caller left alone keeps what others stamped meanwhile; one that next drops
  // leaves the store.
  StampStore others = stamps_of("old");
  // The store gains a thread that is in neither base nor next, which makes it another writer's
  // entry to keep. talent:gone is in the store and in base but not in next, which makes it the
  // caller's deletion.
  others.entities["chat_thread:t"]["title"] = FieldStamp{"theirs", "\"t\"", true};
  others.entities["talent:gone"] = {};
  put_stamps(others);
  StampStore base = stamps_of("old");
  base.entities["talent:gone"] = {};
  StampStore next = stamps_of("new");
  // The revision read at the start is still accepted, so the refused commits above did not move
  // the counter.
  commit_registry_and_stamps(with_project("new"), base, next, revision);
  EXPECT_EQ(title_on_disk(), "new");
  EXPECT_FALSE(fs::exists(registry_commit_path()));
  // Built from next plus the other writer's thread, so talent:gone must be missing and project:p1
  // must carry the new stamp.
  StampStore expected = next;
  expected.entities["chat_thread:t"] = others.entities["chat_thread:t"];
  EXPECT_EQ(try_load_global(), expected);

  // Equal base and next still write the target and the store through the journal.
  commit_registry_and_stamps(with_project("again"), StampStore{}, StampStore{}, std::nullopt);
  EXPECT_EQ(title_on_disk(), "again");
  EXPECT_EQ(try_load_global(), expected);
}

TEST_F(RegistryCommitTest, TheSaveChecksRefuseTheCommit) {
  // An unparsable registry file without a backup: the save checks refuse any replacement.
  zorv::test::spit(registry::registry_path(), "{broken");
  EXPECT_THROW(commit_registry_and_stamps(with_project("new"), StampStore{}, stamps_of("new"),
                                          std::nullopt),
               AppError);
  // No journal may be left behind, or the next load would replay it over the broken file that the
  // checks had just protected.
  EXPECT_FALSE(fs::exists(registry_commit_path()));
  EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(RegistryCommitTest, KilledAtEveryStepRegistryAndStampsAreBothOldOrBothNew) {
  const std::string old_title = "old";
  const std::string new_title = "new";
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "activity");
    // Registry backups are cleared as well, so that each run starts from the same files whatever
    // an earlier run left.
    for (const fs::path& backup : fsutil::newest_backups(registry::registry_path())) {
      fs::remove(backup);
    }
    registry::save_registry_unchecked(with_project(old_title));
    put_stamps(stamps_of(old_title));
  };
  sweep.operation = [&] {
    commit_registry_and_stamps(with_project(new_title), stamps_of(old_title), stamps_of(new_title),
                               std::nullopt);
  };
  // Loading the registry is the whole recovery: it finds a journal left by the killed commit and
  // replays it.
  sweep.recover = [&](const zorv::test::CrashPoint&) { (void)registry::load_registry(); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const std::string title = registry::load_registry().projects.at(0).title;
    EXPECT_TRUE(title == old_title || title == new_title) << title;
    // The title that survived picks the stamps to expect: "old" demands the old store and "new"
    // the new one, so a mixed pair fails at any step.
    EXPECT_EQ(zorv::test::slurp(store_path()), json::to_compact(stamps_of(title)))
        << "step " << at.step;
    // The loaded title must also be the one in the file, so a replay that changed only the
    // returned value would be caught.
    EXPECT_EQ(title_on_disk(), title);
    // Before completion either title is correct; once the commit has returned, the old one would
    // be a lost write.
    if (at.completed) EXPECT_EQ(title, new_title);
    EXPECT_FALSE(fs::exists(registry_commit_path()));
  };
  // The lower bounds keep the sweeps from passing with hardly a step to be killed at.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 4u);
  // Here the recovery is killed too, so a replay cut off halfway must be repeatable from the same
  // journal with the same result.
  EXPECT_GT(zorv::test::run_recovery_crash_sweep(sweep, 2), 4u);
}

TEST_F(RegistryCommitTest, ACommitRacingTheOutgoingStamping) {
  registry::save_registry_unchecked(with_project("old"));
  put_stamps(stamps_of("old"));

  // On the same entity: a stamping between the caller's load and its commit refuses the commit.
  const StampStore base = try_load_global();
  Json payload = {{"title", "mine"}};
  try_stamp_outgoing_global("project", "p1", payload);
  // Read after the stamping, so the comparison below shows that the refused commit kept the
  // stamper's write and not merely the seeded store.
  const std::string stamped = zorv::test::slurp(store_path());
  EXPECT_THROW(commit_registry_and_stamps(with_project("pulled"), base, stamps_of("pulled"),
                                          std::nullopt),
               AppError);
  EXPECT_EQ(title_on_disk(), "old");
  EXPECT_EQ(zorv::test::slurp(store_path()), stamped);

  // On another entity, at once from two threads: every commit and every stamping is kept.
  std::atomic<bool> failed{false};
  std::thread stamper([&] {
    for (int i = 0; i < 60; ++i) {
      Json p = {{"title", "t" + std::to_string(i)}};
      // An exception leaving the thread's function would end the whole process, so it is caught
      // and passed on as a flag.
      try {
        try_stamp_outgoing_global("chat_thread", "c", p);
      } catch (const AppError&) {
        failed = true;
      }
    }
  });
  for (int i = 0; i < 30; ++i) {
    // Loaded anew each round, because base must match the store for project:p1. The thread's stamp
    // may be outdated by the commit: if it was t10 here and is t12 by then, base and next both say
    // t10, so the commit leaves t12 alone.
    const StampStore loaded = try_load_global();
    StampStore next = loaded;
    next.entities["project:p1"]["title"] = FieldStamp{"at" + std::to_string(i), "\"x\"", false};
    try {
      commit_registry_and_stamps(with_project("n" + std::to_string(i)), loaded, next,
                                 std::nullopt);
    } catch (const AppError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // Joined before the last load, so that the final stamping is in the store when it is read.
  stamper.join();
  EXPECT_FALSE(failed);
  const StampStore after = try_load_global();
  // The last values of both loops must be there, 29 from the commits and 59 from the stampings; a
  // commit writing back its older view of the thread could lose the latter.
  EXPECT_EQ(after.entities.at("project:p1").at("title").at, "at29");
  EXPECT_EQ(after.entities.at("chat_thread:c").at("title").v, "\"t59\"");
  EXPECT_EQ(title_on_disk(), "n29");
}

TEST(ChatMetadataPath, OnlyThreadIndexesBelowTheDataRoot) {
  zorv::test::TempRoot root;
  // An accepted path is relative, has at least one directory above chats, has no . or .. component
  // and ends in exactly chats/.threads.json. The path a/./chats/.threads.json is refused although
  // it would resolve to an accepted one, so the components are judged as written.
  const struct {
    const char* path;
    bool accepted;
  } cases[] = {
      {"projects/p1/chats/.threads.json", true},
      {"p1/chats/.threads.json", true},
      {"chats/.threads.json", false},
      {"/abs/chats/.threads.json", false},
      {"a/../chats/.threads.json", false},
      {"a/./chats/.threads.json", false},
      {"a/chats/threads.json", false},
      {"a/chats/.threads.json.bak", false},
      {"a/~x/.threads.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.accepted) {
      EXPECT_EQ(chat_metadata_path(c.path), fsutil::data_root() / c.path);
      continue;
    }
    try {
      (void)chat_metadata_path(c.path);
      ADD_FAILURE();
    } catch (const AppError& e) {
      // The replay of a journal with such a path fails with this same text, which
      // ReplayRefusalsKeepTheJournal looks for; a change of wording affects both tests.
      EXPECT_EQ(e.message(), "invalid chat metadata target in field-stamp commit");
    }
  }
}

}  // namespace
}  // namespace zorv::sync::field_stamps
