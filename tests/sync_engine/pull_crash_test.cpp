// A page of registry rows, a board, a guest comment and a chat message, killed at every durable
// step of its apply: the next pull of the same page leaves every store as one clean apply does,
// and a cursor on disk always means the whole page is in.

#include <string>
#include <vector>

#include "board/board.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "chat_sync/transcripts.hpp"
#include "registry/comments.hpp"
#include "registry/project_store.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "sync/field_stamps.hpp"
#include "sync/pulled_documents.hpp"
#include "sync_engine/pull_fixture.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync_engine::test_pull {
namespace {

constexpr const char* kPulledAt = "2026-02-01T00:00:00+00:00";

// Takes the row by value and gives it a stamp for one field only, so that the caller's row stays
// unstamped.
Json stamped(Json row, const char* field) {
  row["_stamps"] = Json{{field, kPulledAt}};
  return row;
}

Json board_with_item() {
  return {{"updated_at", "2026-03-01T00:00:00Z"},
          {"items", Json::array({Json{{"id", "a"}, {"kind", "photo"}, {"src", "a.png"}, {"x", 0},
                                      {"y", 0}, {"w", 100}, {"h", 100}, {"z", 0}}})}};
}

// The seqs run from 1 to 5 without a gap, and the test sends the page with cursor 5. A stored
// cursor of 5 therefore stands for all five changes, which the crash check relies on.
std::vector<RemoteChange> mixed_page() {
  Json renamed = stamped(client_row("c1"), "name");
  renamed["name"] = "Renamed";
  RemoteChange comment = pulled_change(
      4, "guest_feedback", "g1", "upsert",
      Json{{"id", "g1"}, {"share_id", "s1"}, {"workspace_id", "w1"}, {"kind", "comment"},
           {"guest_name", "Ana"}, {"item_ref", "p1:a"}, {"text", "lovely"}});
  // The actor names the same share, s1, as the comment's share_id.
  comment.actor_id = "guest:s1";
  return {pulled_change(1, "project", "p2", "upsert", project_row("p2")),
          pulled_change(2, "client", "c1", "upsert", renamed),
          pulled_change(3, "board", "p1", "upsert", board_with_item()),
          std::move(comment),
          pulled_change(5, "chat_message", "m1", "upsert",
                        Json{{"id", "m1"}, {"project_id", "p1"}, {"scope", "project"},
                             {"thread_id", "t1"}, {"role", "user"}, {"author_id", "u2"},
                             {"author_name", "Una"}, {"content", "hi"},
                             {"created_at", "2026-03-03T03:03:03.000+00:00"}, {"revision", 0},
                             {"revision_id", "r0"}})};
}

class PullCrashTest : public PullTest {
 protected:
  // A fixed clock: the stamps a clean apply writes carry its time.
  PullCrashTest() : previous_clock_(set_clock(clock_)) {
    (void)sync::set_pulled_appliers(sync::pulled_store_appliers());
  }
  ~PullCrashTest() override { set_clock(previous_clock_); }

  // What the stores hold of the page, in one comparable text.
  static std::string stores() {
    // Each store adds lines with its own prefix, so a failed comparison shows which store differs.
    // Names, comment texts and stamps are included, not just ids, so a half-applied rename is
    // noticed too.
    const types::Registry reg = registry::load_registry();
    std::string out;
    for (const auto& p : reg.projects) out += "project " + p.id + "\n";
    for (const auto& c : reg.clients) out += "client " + c.id + " " + c.name + "\n";
    const sync::field_stamps::StampStore stamps =
        sync::field_stamps::with_registry_io([] { return sync::field_stamps::load_unlocked(); });
    out += "stamps " + json::to_compact(stamps) + "\n";
    for (const auto& item : board::peek_board("p1").items) out += "item " + item.id + "\n";
    for (const auto& c : registry::comments::load("p1").comments) out += "comment " + c.text + "\n";
    // The transcript is compared byte for byte, so a message applied twice would differ from the
    // clean run. The file may not exist yet, and then the line is simply left out.
    const fs::path transcript = workspace::project_dir_path("p1") / "chats" / "t1.json";
    if (fs::exists(transcript)) out += "chat " + test::slurp(transcript) + "\n";
    return out;
  }
  // Every run must start from the same state. The activity directory holds the cursor, so removing
  // it makes the page new again; p1 and p2 lose their directories, since the page writes into p1
  // and adds p2.
  void reset() {
    fs::remove_all(activity());
    fs::create_directories(activity());
    fs::remove_all(workspace::project_dir_path("p1"));
    fs::remove_all(workspace::project_dir_path("p2"));
    save(seed());
    (void)test::put_board("p1", types::Board{});
  }
  // The next pull as the sync loop would make it: from the cursor on disk, the same page.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2026-04-01T12:00:00+00:00"));
  // Must stay declared after clock_: its initializer passes clock_ to set_clock, and members are
  // constructed in order of declaration.
  std::shared_ptr<Clock> previous_clock_;

  void pull_again() {
    const std::int64_t since = sync::try_read_cursor("w1").value();
    std::vector<RemoteChange> changes;
    // With 5 on disk no change passes the filter and the page goes out empty; with 0 all five are
    // applied again over whatever the crash left behind.
    for (RemoteChange& c : mixed_page())
      if (c.seq > since) changes.push_back(std::move(c));
    const auto applied = apply_page(since, page(std::move(changes), 5));
    ASSERT_TRUE(applied) << applied.error().message();
  }
};

TEST_F(PullCrashTest, ACrashedPageIsCompletedByTheNextPullAsOneCleanApply) {
  reset();
  ASSERT_TRUE(apply_page(0, page(mixed_page(), 5)));
  const std::string clean = stores();
  // These checks keep the baseline from being hollow. If the clean apply had lost the comment, the
  // rename or the chat, a crashed run that lost the same thing would still compare equal.
  ASSERT_NE(clean.find("comment lovely"), std::string::npos) << clean;
  ASSERT_NE(clean.find("client c1 Renamed"), std::string::npos) << clean;
  ASSERT_NE(clean.find("chat "), std::string::npos) << clean;

  test::CrashSweep sweep;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] {
    auto applied = apply_page(0, page(mixed_page(), 5));
    // The operation returns nothing, so an ordinary apply error is thrown rather than silently
    // passing for a finished run.
    if (!applied) throw std::move(applied.error());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // Checked before pull_again, which would repair the stores and hide a cursor written too
    // early. Without a cursor file the optional is empty, the comparison is false and only the
    // checks after the next pull apply.
    if (stored_cursor() == 5) EXPECT_EQ(stores(), clean) << "cursor before the stores, step " << at.step;
    pull_again();
    EXPECT_EQ(stores(), clean) << "step " << at.step;
    EXPECT_EQ(stored_cursor(), 5) << "step " << at.step;
  };
  // A sweep that met few or no crash points would pass without proving anything, hence the lower
  // bound.
  EXPECT_GT(test::run_crash_sweep(sweep), 10u);
}

}  // namespace
}  // namespace zorv::sync_engine::test_pull
