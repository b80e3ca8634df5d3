// The action journal as the registry's transition guard, through save_registry with the guards
// the application installs: which saves an unfinished entry refuses, and a save racing a begin.

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actions/action_journal.hpp"
#include "app/action_journal_guards.hpp"
#include "registry/registry_test_util.hpp"
#include "store/fsutil.hpp"

namespace zorv::actions::action_journal {
namespace {

namespace fs = std::filesystem;
using registry::Registry;

// Sixty-four hex digits, the form begin accepts, so the digest check never decides a case here.
const std::string kGuardDigest(64, 'c');
constexpr std::string_view kUnfinished =
    "That project has an unfinished AI action and cannot be replaced yet. Reopen its chat to "
    "reconcile the action first.";

// Folds the result of a save into one string, so that a table row can name it: "saved", "409 " and
// the text for a client refusal, or the error's own message. Exceptions other than AppError pass
// through and fail the test.
std::string saved_or_refusal(const Registry& next) {
  try {
    registry::save_registry(next);
    return "saved";
  } catch (const AppError& e) {
    if (const auto* c = e.get<app_error::Client>()) return std::to_string(c->status) + " " + c->text;
    return e.message();
  }
}

// Runs save_registry with the journal's guards installed. Tests write base_ themselves with put,
// which lets one of them start with no registry file at all. p3 has no organisation, to cover
// scopes whose org_id is empty.
class ActionJournalGuardTest : public registry::test::StoreTest {
 protected:
  ActionJournalGuardTest() {
    registry::Neighbours n;
    n.guards = app::journal_transition_guards();
    registry::set_neighbours(n);
    base_.orgs = {org("o1"), org("o2")};
    base_.projects = {project("p1", "Guarded", "o1"), project("p2", "Other", "o1"),
                      project("p3", "Loose")};
  }
  // An entry is tied to id, organisation and creation time together, so changing any of the three
  // in the registry makes the project a different incarnation.
  static ActionScope scope_of(const types::Project& p) { return {p.id, p.org_id, p.created_at}; }
  // The journal emptied, then one entry of `p` brought to `phase`.
  static void journal_entry(const types::Project& p, ActionExecutionPhase phase) {
    fs::remove(journal_path());
    // The backups have to go too: a missing journal with backups beside it is an error, and the
    // begin below would fail.
    for (const fs::path& b : fsutil::newest_backups(journal_path())) fs::remove(b);
    ASSERT_EQ(begin(scope_of(p), "k", "add_note", kGuardDigest).kind, ActionExecutionBegin::Kind::Execute);
    if (phase == ActionExecutionPhase::Intent) return;
    settle(scope_of(p), "k", ActionExecutionOutcome{true, "Done", std::nullopt, std::nullopt});
    // Acknowledging is refused before an outcome is stored, so this phase is reached through
    // settle.
    if (phase == ActionExecutionPhase::Acknowledged) acknowledge_many_after_marker(scope_of(p), {"k"});
  }

  Registry base_;
};

TEST_F(ActionJournalGuardTest, UnfinishedEntriesHoldTheirProjectIncarnation) {
  using P = ActionExecutionPhase;
  const std::string refused = "409 " + std::string(kUnfinished);
  const struct {
    const char* what;
    P phase;
    std::size_t guarded;  // index of the project whose entry is recorded
    // The lambdas capture nothing and so convert to plain function pointers; each edits the copy
    // of base_ that is then saved.
    void (*change)(Registry&);
    std::string want;
  } cases[] = {
      {"delete, settled", P::Settled, 0, [](Registry& r) { r.projects.erase(r.projects.begin()); }, refused},
      {"delete, intent", P::Intent, 0, [](Registry& r) { r.projects.erase(r.projects.begin()); }, refused},
      {"delete, acknowledged", P::Acknowledged, 0, [](Registry& r) { r.projects.erase(r.projects.begin()); },
       "saved"},
      {"move to another organisation", P::Settled, 0, [](Registry& r) { r.projects[0].org_id = "o2"; }, refused},
      {"out of every organisation", P::Intent, 0, [](Registry& r) { r.projects[0].org_id.reset(); }, refused},
      {"new created_at", P::Settled, 0,
       [](Registry& r) { r.projects[0].created_at = "2026-05-05T00:00:00+00:00"; }, refused},
      {"rename", P::Intent, 0, [](Registry& r) { r.projects[0].title = "Renamed"; }, "saved"},
      {"delete of another project", P::Intent, 0, [](Registry& r) { r.projects.erase(r.projects.begin() + 1); },
       "saved"},
      {"delete of a project without organisation", P::Settled, 2, [](Registry& r) { r.projects.pop_back(); },
       refused},
      {"reordered", P::Intent, 0, [](Registry& r) { std::swap(r.projects[0], r.projects[2]); }, "saved"},
  };
  for (const auto& c : cases) {
    put(base_);
    journal_entry(base_.projects[c.guarded], c.phase);
    Registry next = base_;
    c.change(next);
    EXPECT_EQ(saved_or_refusal(next), c.want) << c.what;
    // A refused save must leave the earlier registry in the file, not merely report an error.
    EXPECT_EQ(on_disk(), c.want == "saved" ? next : base_) << c.what;
  }

  // An entry of an earlier incarnation (the registry's project was created again) guards nothing.
  put(base_);
  // Same id and organisation with an older created_at: the intent is unfinished, yet it does not
  // match the p1 in the registry, so deleting that p1 goes through.
  types::Project earlier = base_.projects[0];
  earlier.created_at = "2025-01-01T00:00:00+00:00";
  journal_entry(earlier, P::Intent);
  Registry next = base_;
  next.projects.erase(next.projects.begin());
  EXPECT_EQ(saved_or_refusal(next), "saved");
}

TEST_F(ActionJournalGuardTest, AcknowledgingReleasesTheProject) {
  put(base_);
  journal_entry(base_.projects[0], ActionExecutionPhase::Settled);
  Registry next = base_;
  next.projects.erase(next.projects.begin());
  EXPECT_EQ(saved_or_refusal(next), "409 " + std::string(kUnfinished));
  // The same `next` is saved before and after this call, so the acknowledgement alone accounts for
  // the changed answer.
  acknowledge_many_after_marker(scope_of(base_.projects[0]), {"k"});
  EXPECT_EQ(saved_or_refusal(next), "saved");
  EXPECT_EQ(on_disk(), next);
}

TEST_F(ActionJournalGuardTest, AnUnreadableJournalRefusesEverySaveOverARegistryFile) {
  // Valid JSON, but the entry lacks its other required fields, so the strict reader throws.
  std::ofstream(journal_path()) << R"([{"execution_key":"k"}])";
  Registry first = base_;
  EXPECT_EQ(saved_or_refusal(first), "saved") << "no registry file yet: no guard runs";
  Registry next = base_;
  // A rename is a change the guard lets through when the journal is readable; here it is refused
  // because the journal cannot be read.
  next.projects[1].title = "Renamed";
  const std::string refusal = saved_or_refusal(next);
  EXPECT_TRUE(refusal.starts_with("json: " + journal_path().string() + ": missing field"))
      << refusal;
  EXPECT_EQ(on_disk(), first);

  // A journal deleted after its backups were made refuses too; nothing recreates it.
  journal_entry(base_.projects[1], ActionExecutionPhase::Acknowledged);  // backs up "[]" first
  ASSERT_FALSE(fsutil::newest_backups(journal_path()).empty());
  fs::remove(journal_path());
  // The backups show that a journal once existed, so its absence is not taken as "no unfinished
  // actions".
  EXPECT_EQ(saved_or_refusal(next),
            "io: " + journal_path().string() + " is missing while older safety evidence exists");
  EXPECT_FALSE(fs::exists(journal_path()));
}

// The command's road (ownership lock, project read, begin) against a delete under the same lock:
// either the save is refused because the intent is there, or the begin finds no project; never
// both a saved delete and a recorded intent.
TEST_F(ActionJournalGuardTest, ASaveRacingABeginIsRefusedOrSeesNoEntry) {
  int refused = 0;
  int deleted = 0;
  for (int round = 0; round < 20; ++round) {
    // A new project id each round keeps the entries of earlier rounds, which all use the key "k",
    // out of this round's scope.
    const std::string id = "race" + std::to_string(round);
    Registry r = base_;
    r.projects.push_back(project(id, "Racing", "o1"));
    put(r);
    std::string save;
    bool began = false;
    // Both threads spin on this flag, so they reach the lock close together and either may win.
    std::atomic<bool> go{false};
    std::thread saver([&] {
      while (!go) std::this_thread::yield();
      // Held over load, edit and save. Without it a begin could fall between the load and the
      // save.
      const registry::RegistryOwnership owned = registry::lock_registry_ownership();
      Registry next = registry::load_registry_current();
      std::erase_if(next.projects, [&](const types::Project& p) { return p.id == id; });
      save = saved_or_refusal(next);
    });
    std::thread beginner([&] {
      while (!go) std::this_thread::yield();
      // The project is looked up under the same lock as the begin. If the delete went first, the
      // loop finds no match and `began` stays false.
      const registry::RegistryOwnership owned = registry::lock_registry_ownership();
      for (const types::Project& p : registry::load_registry_current().projects) {
        if (p.id != id) continue;
        began = begin(scope_of(p), "k", "add_note", kGuardDigest).kind == ActionExecutionBegin::Kind::Execute;
      }
    });
    go = true;
    saver.join();
    beginner.join();
    // A recorded intent means the beginner held the lock first, so the later save had to see it;
    // otherwise the save went first and had nothing to refuse.
    if (began) {
      EXPECT_EQ(save, "409 " + std::string(kUnfinished)) << id;
      ++refused;
    } else {
      EXPECT_EQ(save, "saved") << id;
      ++deleted;
    }
    const auto stored = [&] {
      std::lock_guard lock(journal_lock());
      return load_in(journal_path());
    }();
    // Counted by project id, since the key is the same in every round.
    EXPECT_EQ(std::ranges::count(stored, id, &ActionExecutionEntry::project_id), began ? 1 : 0) << id;
  }
  // Neither order has to occur, so only the sum is fixed, not how the rounds split.
  EXPECT_EQ(refused + deleted, 20);
}

}  // namespace
}  // namespace zorv::actions::action_journal
