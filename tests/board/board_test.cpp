// The board document store: a missing, stored and unparsable board.json, the one-time repair,
// the staleness guard of save_board, the locked paths, the media claim, the account write, racing
// writers, and the bounds check of items.

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/text_caps.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "media/media_claim.hpp"
#include "store/account_boundary.hpp"
#include "store/document_intents.hpp"
#include "store/fsutil.hpp"
#include "support/log_capture.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/rich_board.hpp"
#include "support/temp_root.hpp"
#include "usage/activity_log.hpp"

namespace zorv::board {
namespace {

namespace fs = std::filesystem;

// Records every document handed to sync, and writes it as the plain service does.
class RecordingIntents final : public document_intents::DocumentIntents {
 public:
  // The lock covers only the push to persisted and is dropped before the write is passed on, so
  // this fake does not serialise racing writers. An entry reads "p1 board": the project id, a
  // space, the kind.
  void persist(std::string_view project_id, std::string_view kind, const fs::path& file,
               std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      persisted.push_back(std::string(project_id) + " " + std::string(kind));
    }
    plain_->persist(project_id, kind, file, bytes);
  }
  // Answers true and records nothing, so a reconcile leaves no trace in persisted.
  bool reconcile_locked(std::string_view, std::string_view) override { return true; }
  // Filled under mu_ but read directly by the tests, so read it only when no writer thread is
  // running.
  std::vector<std::string> persisted;

 private:
  std::mutex mu_;
  std::shared_ptr<DocumentIntents> plain_ = document_intents::plain();
};

class BoardStoreTest : public zorv::test::TempRootTest {
 protected:
  // The default member initialisers below run before this body, so intents_ already holds the
  // recorder when it is installed. The project folder is made here because write_file does not
  // create it.
  BoardStoreTest() {
    previous_ = document_intents::install(intents_);
    fs::create_directories(dir());
  }
  // Puts back the service that was installed before, so the recorder does not stay in place for
  // later tests.
  ~BoardStoreTest() override { document_intents::install(previous_); }

  fs::path dir() const { return root() / "projects" / "p1"; }
  // A missing file gives an empty string, since the stream fails to open and the iterators meet at
  // once. Tests that compare the text before and after rely on this when there is no board yet.
  std::string file_text() const {
    std::ifstream in(board_path(dir()), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Writes behind the store's back: no version stamp, no backup, no recorded intent. The temporary
  // stream closes at the end of the statement, so the bytes are on disk before the next call reads
  // them.
  void write_file(const std::string& text) const {
    std::ofstream(board_path(dir()), std::ios::binary | std::ios::trunc) << text;
  }
  std::size_t backups() const { return fsutil::newest_backups(board_path(dir())).size(); }
  // Builds the same board for the same arguments, so a case can be compared with its stored form.
  // Width and height are 10, the smallest size validate_item accepts, so these items pass the
  // bounds check in save_board.
  static Board board_of(std::uint64_t version, std::string updated_at, std::size_t items,
                        std::size_t edges = 0) {
    Board b;
    for (std::size_t i = 0; i < items; ++i) {
      b.items.push_back({.id = "i" + std::to_string(i), .kind = "note", .w = 10, .h = 10});
    }
    for (std::size_t i = 0; i < edges; ++i) b.edges.push_back({.id = "e" + std::to_string(i)});
    b.version = version;
    b.updated_at = std::move(updated_at);
    return b;
  }

  std::shared_ptr<RecordingIntents> intents_ = std::make_shared<RecordingIntents>();
  std::shared_ptr<document_intents::DocumentIntents> previous_;
};

TEST_F(BoardStoreTest, StoredBoardsRoundTripAndEveryPersistedWriteStampsIt) {
  EXPECT_EQ(load_board("p1"), Board{}) << "no file: the empty default board";
  // The default board is only returned; loading a missing board must not create the file.
  EXPECT_FALSE(fs::exists(board_path(dir())));

  write_file(zorv::test::kRichBoard);
  const Board rich = load_board("p1");
  ASSERT_EQ(rich.items.size(), 6u);
  EXPECT_EQ(file_text(), zorv::test::kRichBoard) << "a sound board is not rewritten";
  std::vector<BoardItem> scanned;
  // The callback takes each item as an rvalue and may move it away. The result is the number of
  // items handed over, and their order matches the loaded board.
  EXPECT_EQ(scan_board("p1", [&](BoardItem&& item) { scanned.push_back(std::move(item)); }), 6u);
  EXPECT_EQ(scanned, rich.items);
  EXPECT_EQ(peek_board("p1"), rich);

  // save_board stamps the board it is given, so a copy is saved and rich stays as loaded. The
  // expected 43 is one above the version in the stored text.
  Board saved = rich;
  save_board("p1", saved);
  EXPECT_EQ(saved.version, 43u);
  EXPECT_TRUE(timefmt::parse_rfc3339(saved.updated_at));
  EXPECT_TRUE(saved.updated_at.ends_with("+00:00")) << saved.updated_at;
  // After a save the caller's board and the file agree exactly, stamp included, so the same object
  // can be saved again without a reload.
  EXPECT_EQ(file_text(), json::to_pretty(saved));
  EXPECT_EQ(intents_->persisted, std::vector<std::string>{"p1 board"});

  // A change that answers false writes nothing; one that answers true is persisted.
  mutate_board("p1", [](Board& b) {
    // The change empties its board before answering false. If that board were kept anyway, the
    // peek below would find no items.
    b.items.clear();
    return false;
  });
  EXPECT_EQ(peek_board("p1"), saved);
  const Board after = mutate_board_with_snapshot("p1", [](Board& b) {
    // Answering true makes the store stamp the board once more, from 43 to 44, and the returned
    // snapshot carries that new stamp.
    b.items.pop_back();
    return true;
  });
  EXPECT_EQ(after.version, 44u);
  EXPECT_EQ(peek_board("p1"), after);

  // Writes that came through sync keep the change's own version and time, and record no intent.
  EXPECT_TRUE(mutate_silent_checked("p1", [] {}, [](Board& b) {
    b.items.pop_back();
    return true;
  }));
  EXPECT_EQ(peek_board("p1").version, 44u);
  EXPECT_EQ(peek_board("p1").updated_at, after.updated_at);
  // The two entries come from save_board and from mutate_board_with_snapshot. The change that
  // answered false and the silent one add none.
  EXPECT_EQ(intents_->persisted.size(), 2u);
  // The check runs before the change and can stop it. Had the change run, its std::logic_error
  // would escape instead, and that is not an AppError, so the expectation would fail.
  EXPECT_THROW(mutate_silent_checked(
                   "p1", [] { throw AppError::config("pending"); },
                   [](Board&) -> bool { throw std::logic_error("the change ran"); }),
               AppError);
  EXPECT_TRUE(reconcile_sync_intent("p1"));
}

TEST_F(BoardStoreTest, AnUnparsableBoardReadsEmptyAndIsQuarantinedByteForByte) {
  // The texts fail in different ways: broken syntax, a missing updated_at, an x of 1e39 that is
  // beyond the float range (about 3.4e38), a numeric id in the second item after a sound first
  // one, and a byte 0xff, which cannot occur in UTF-8.
  const char* unparsable[] = {
      "{x",
      R"({"items":[]})",
      R"({"items":[{"id":"a","kind":"k","x":1e39,"y":0,"w":10,"h":10,"z":0}],"updated_at":""})",
      R"({"items":[{"id":"a","kind":"k","x":1,"y":0,"w":10,"h":10,"z":0},{"id":5}],"updated_at":""})",
      "{\"items\":[],\"updated_at\":\"\xff\"}",
  };
  for (const char* text : unparsable) {
    SCOPED_TRACE(text);
    // Empties the quarantine so that the copies collected below belong to this text alone.
    fs::remove_all(root() / ".quarantine");
    write_file(text);
    EXPECT_EQ(load_board("p1"), Board{});
    std::size_t scanned = 0;
    EXPECT_EQ(scan_board("p1", [&](BoardItem&&) { ++scanned; }), 0u);
    EXPECT_EQ(scanned, 0u) << "no item of a document that fails further down";
    EXPECT_EQ(file_text(), text) << "reading never rewrites it";
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(root() / ".quarantine" / "projects" / "p1")) {
      // Skips the .txt files kept beside the copies; only the copies themselves are compared with
      // the damaged text.
      if (e.path().extension() == ".txt") continue;
      std::ifstream in(e.path(), std::ios::binary);
      kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Comparing with a list of one checks two things: the bytes are unchanged, and the load and
    // the scan of the same damaged text left one copy between them, not two.
    EXPECT_EQ(kept, std::vector<std::string>{text});
    // The save goes on over it, as over a missing board.
    Board b = board_of(7, "", 1);
    save_board("p1", b);
    EXPECT_EQ(peek_board("p1").version, 8u);
    // Removes the saved board and its backups, so the next text is met with no readable copy left
    // over from this round.
    fs::remove(board_path(dir()));
    for (const auto& backup : fsutil::newest_backups(board_path(dir()))) fs::remove(backup);
  }
}

TEST_F(BoardStoreTest, ABoardSetAsideIsToldOnceInTheLogAndTheActivityLog) {
  // The store asks this service about the project. The title "Chairs" shows up in the summary
  // below, and the org id "o1" is the one whose activity is listed.
  zorv::test::ScopedNeighbourServices projects({.get_project = [](const std::string& id) {
    types::Project p;
    p.id = id;
    p.title = "Chairs";
    p.org_id = "o1";
    return workspace::Fallible<types::Project>(std::move(p));
  }});
  zorv::test::LogCapture log("board", spdlog::level::warn);
  write_file("{x");
  EXPECT_EQ(load_board("p1"), Board{});
  const auto events = usage::events::list("o1", 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const types::ActivityEvent& row = events->front();
  EXPECT_EQ(row.kind, kQuarantinedActivity);
  EXPECT_EQ(row.target_type, "project");
  EXPECT_EQ(row.target_id, "p1");
  const std::string prefix = ".quarantine/projects/p1/board.json.";
  // The copy's name has a suffix the test cannot foresee, so it is cut out of the summary from the
  // prefix to the end. That works only while the path is the last thing in the sentence.
  const auto at = row.summary.find(prefix);
  ASSERT_NE(at, std::string::npos) << row.summary;
  const std::string copy = row.summary.substr(at);
  EXPECT_EQ(row.summary, "The board of \"Chairs\" could not be read and opened empty; the damaged file is "
                         "kept as " + copy);
  // The path in the message is relative to the data root and must lead to a real file, so a reader
  // of the activity log can find the copy.
  EXPECT_TRUE(fs::exists(root() / copy));
  EXPECT_NE(log.text().find("the board of project p1 does not parse"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(copy), std::string::npos) << log.text();

  // The same damaged bytes are not told again, whichever reader meets them.
  (void)load_board("p1");
  (void)scan_board("p1", [](BoardItem&&) {});
  Board b = board_of(1, "", 1);
  save_board("p1", b);
  // The load, the scan and the save each met the damaged file after the first load, and the count
  // stays at one.
  EXPECT_EQ(usage::events::list("o1", 10)->size(), 1u);
}

TEST_F(BoardStoreTest, AStoredBoardThatCannotBeReadRefusesTheSaveAndWritesNothing) {
  // A folder in the file's place: it opens but does not read (EISDIR), and no backup parses.
  fs::create_directories(board_path(dir()));
  // A file that cannot be read is an error, unlike one that reads but does not parse, which opens
  // as an empty board. Treating both alike would let the next save replace a board that may still
  // be whole.
  EXPECT_THROW(load_board("p1"), AppError);
  Board b = board_of(0, "", 1);
  try {
    save_board("p1", b);
    ADD_FAILURE() << "saved over a board it could not read";
  } catch (const AppError& e) {
    // The save must fail as an I/O error, not as the 409 of the staleness guard, since no stored
    // version was there to compare with.
    EXPECT_TRUE(e.is<app_error::Io>()) << e.message();
  }
  EXPECT_TRUE(fs::is_directory(board_path(dir())));
  EXPECT_TRUE(intents_->persisted.empty());
  // mutate_board has to read before it can change, so the same read failure stops it even though
  // the change answers true.
  EXPECT_THROW(mutate_board("p1", [](Board&) { return true; }), AppError);
  EXPECT_TRUE(intents_->persisted.empty());
}

// The table gives the rule: a board with content gets version 1 if it had 0, and a new time if its
// own does not parse. A version above 0 is kept, and an empty board at version 0 is left alone
// although its time does not parse.
TEST_F(BoardStoreTest, TheOneTimeRepairOfOldDocuments) {
  const std::string at = "2026-03-01T10:15:30.123456+00:00";
  const struct {
    const char* what;
    Board stored;
    std::uint64_t version;      // after the first load
    bool keeps_time;            // updated_at unchanged (else now)
    bool rewritten;
  } cases[] = {
      {"version 0, valid time", board_of(0, at, 2), 1, true, true},
      {"version 5, time not a timestamp", board_of(5, "yesterday", 1), 5, false, true},
      {"version 0, no time", board_of(0, "", 1), 1, false, true},
      {"empty board, version 0", board_of(0, "", 0), 0, true, false},
      {"sound board", board_of(3, at, 1), 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from an empty folder, so that a rewrite or a backup seen below comes from this case.
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_file(json::to_pretty(c.stored));
    const std::string before = file_text();
    const Board loaded = load_board("p1");
    EXPECT_EQ(loaded.version, c.version);
    EXPECT_EQ(loaded.items, c.stored.items);
    if (c.keeps_time) {
      EXPECT_EQ(loaded.updated_at, c.stored.updated_at);
    } else {
      EXPECT_TRUE(timefmt::parse_rfc3339(loaded.updated_at)) << loaded.updated_at;
    }
    if (c.rewritten) {
      EXPECT_EQ(file_text(), json::to_pretty(loaded));
      EXPECT_EQ(backups(), 1u) << "the old document is kept";
    } else {
      EXPECT_EQ(file_text(), before);
      EXPECT_EQ(backups(), 0u);
    }
    // Once repaired, a load writes nothing more.
    const std::string repaired = file_text();
    // The whole board is compared, updated_at included. A repair that ran again would set a new
    // time and show up here.
    EXPECT_EQ(load_board("p1"), loaded);
    EXPECT_EQ(file_text(), repaired);
  }
  EXPECT_TRUE(intents_->persisted.empty()) << "the repair records no sync intent";
}

// The table gives the rule: with a stored board, the versions must be equal, and a higher or a
// lower one is refused. Then times are compared as instants and an earlier one is refused. If only
// the stored time parses the save is refused, if only the saved one does it goes on. If neither
// parses, the save must not hold fewer items, edges, groups or group titles.
TEST_F(BoardStoreTest, TheStalenessGuard) {
  const std::string t0 = "2026-03-01T10:15:30+00:00";
  const std::string t0_later = "2026-03-01T10:15:31+00:00";
  const std::string t0_paris = "2026-03-01T11:15:30+01:00";  // the same instant
  // These three are stored boards whose time does not parse, which leaves the counts to decide.
  // Each differs from its saving board in one kind of count, such as 4 items against 3 with one
  // edge on both sides.
  Board four = board_of(2, "never", 4, 1);
  Board grouped = board_of(2, "never", 1);
  grouped.groups["g"] = "red";
  Board titled = board_of(2, "never", 1);
  titled.group_meta["g"] = types::GroupMeta{.title = "T"};
  const struct {
    const char* what;
    std::optional<Board> stored;  // none: no file
    Board saving;
    bool refused;
  } cases[] = {
      {"no stored board", std::nullopt, board_of(9, "", 1), false},
      {"stored version higher", board_of(3, t0, 1), board_of(2, t0, 1), true},
      {"stored version lower", board_of(1, t0, 1), board_of(2, t0, 1), true},
      {"one second earlier", board_of(2, t0_later, 1), board_of(2, t0, 1), true},
      {"the same instant", board_of(2, t0, 1), board_of(2, t0, 1), false},
      {"the same instant, another offset", board_of(2, t0, 1), board_of(2, t0_paris, 1), false},
      {"later", board_of(2, t0, 1), board_of(2, t0_later, 1), false},
      {"stored time parses, saved does not", board_of(2, t0, 1), board_of(2, "soon", 1), true},
      {"saved time parses, stored does not", board_of(2, "then", 1), board_of(2, t0, 1), false},
      {"neither parses, stored empty", board_of(2, "x", 0), board_of(2, "y", 0), false},
      {"neither parses, fewer items", four, board_of(2, "y", 3, 1), true},
      {"neither parses, more edges", four, board_of(2, "y", 4, 2), false},
      {"neither parses, fewer edges", four, board_of(2, "y", 4, 0), true},
      {"neither parses, fewer groups", grouped, board_of(2, "y", 1), true},
      {"neither parses, fewer group titles", titled, board_of(2, "y", 1), true},
  };
  // Cold: the stored text is new to the process. Warm: it was just loaded, so the guard knows
  // its stamp by the text's hash instead of reading it. Overwritten: this process saved the
  // file last and knows it by its stamp, and then the file was written anew behind its back.
  enum class Before { Cold, Warm, Overwritten };
  // The 15 cases run in each of the three modes, and the verdict must not depend on what the
  // process already knows about the file.
  for (const Before mode : {Before::Cold, Before::Warm, Before::Overwritten})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (mode == Before::Cold   ? ", cold"
                                        : mode == Before::Warm ? ", warm"
                                                               : ", overwritten"));
    fs::remove(board_path(dir()));
    if (mode == Before::Overwritten) {
      // Saved as version 8, which no case uses. If the guard trusted this remembered stamp instead
      // of the file, the cases that should be saved would be refused, the one with no stored board
      // included.
      Board mine = board_of(7, "2026-03-01T10:15:35+00:00", 5, 2);
      save_board("p1", mine);
      // Read once the clock that times files has moved on, the file is known by its stamp.
      for (int i = 0; i < 1000; ++i) {
        const auto stamp = fsutil::file_stamp(board_path(dir()));
        // Leaves the loop as soon as the stamp counts as settled. After 1000 waits of a
        // millisecond it goes on regardless, so a slow clock cannot hang the test.
        if (stamp && fsutil::stamp_settled(*stamp)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      (void)peek_board("p1");
      // The file must be gone before the case starts, or the case with no stored board would find
      // this one.
      fs::remove(board_path(dir()));
    }
    if (c.stored) write_file(json::to_pretty(*c.stored));
    if (mode == Before::Warm) (void)peek_board("p1");
    const std::string before = file_text();
    // save_board stamps its argument, so a copy is passed and c.saving stays as the reference for
    // both outcomes and for the later modes.
    Board saving = c.saving;
    try {
      save_board("p1", saving);
      EXPECT_FALSE(c.refused) << "saved";
      // The new version counts on from the board being saved, even with nothing stored: 9 becomes
      // 10, not 1.
      EXPECT_EQ(saving.version, c.saving.version + 1);
      EXPECT_EQ(file_text(), json::to_pretty(saving));
    } catch (const AppError& e) {
      EXPECT_TRUE(c.refused) << e.message();
      const auto* client = e.get<app_error::Client>();
      // The assertion leaves the test on a null pointer, so the lines below can read through it.
      ASSERT_TRUE(client) << e.message();
      EXPECT_EQ(client->status, 409);
      EXPECT_EQ(client->text, "board was updated elsewhere \u2014 reload before saving");
      EXPECT_EQ(file_text(), before);
      EXPECT_EQ(saving, c.saving) << "a refused board is not stamped";
    }
  }
}

TEST_F(BoardStoreTest, InvalidItemsAndAccountTransitionsWriteNothing) {
  // The first item is sound, the second is too narrow at 9.5 and the third too tall at 20000. The
  // error names only "a", the first bad item in list order, and the sound item is not written
  // either.
  Board two_bad = board_of(0, "", 0);
  two_bad.items = {{.id = "ok", .kind = "note", .w = 10, .h = 10},
                   {.id = "a", .kind = "note", .w = 9.5f, .h = 100},
                   {.id = "b", .kind = "note", .w = 10, .h = 20000}};
  try {
    save_board("p1", two_bad);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.get<app_error::Client>()->text, "Item a has invalid dimensions: 9.5x100");
  }
  EXPECT_FALSE(fs::exists(board_path(dir())));

  // Held in a local until the end of the test, so the transition is still open while the writes
  // below are tried.
  const auto transition = account_boundary::begin_transition();
  Board fine = board_of(0, "", 1);
  // Runs the three ways of writing through one check. The board is valid and the changes answer
  // true, so the open transition is what has to stop them.
  for (auto write : std::vector<std::function<void()>>{
           [&] { save_board("p1", fine); },
           [&] { mutate_board("p1", [](Board&) { return true; }); },
           [&] { (void)mutate_silent_checked("p1", [] {}, [](Board&) { return true; }); }}) {
    try {
      write();
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), "account changed while an account-scoped operation was in flight");
    }
  }
  EXPECT_FALSE(fs::exists(board_path(dir())));
  EXPECT_THROW(load_board(".."), AppError);
  EXPECT_THROW(save_board("../p1", fine), AppError);
}

TEST_F(BoardStoreTest, TheMediaClaimIsMadeOncePerLoad) {
  std::vector<std::string> claims;
  // The observer refers to the local claims, so the previous one is kept and put back before
  // claims goes out of scope.
  const auto previous = media_claim::set_observer(
      [&](std::string_view id) { claims.emplace_back(id); });
  Board b = board_of(1, "2026-03-01T10:15:30+00:00", 0);
  // Twenty photos whose files are all missing: the load must still make one claim for the project,
  // not one for each item.
  for (int i = 0; i < 20; ++i) {
    b.items.push_back({.id = "p" + std::to_string(i), .kind = "photo",
                       .src = "missing" + std::to_string(i) + ".png", .w = 10, .h = 10});
  }
  write_file(json::to_pretty(b));
  (void)load_board("p1");
  EXPECT_EQ(claims, std::vector<std::string>{"p1"});
  (void)peek_board("p1");
  EXPECT_EQ(claims.size(), 1u) << "peek claims nothing";

  // Files in "images" or "planner" need no claim.
  fs::create_directories(dir() / "images");
  fs::create_directories(dir() / "planner");
  for (int i = 0; i < 20; ++i) {
    // Odd numbers go to "images" and even ones to "planner", so the load finds all twenty files
    // only if it looks in both folders.
    std::ofstream(dir() / (i % 2 ? "images" : "planner") / ("missing" + std::to_string(i) + ".png"))
        << "x";
  }
  (void)load_board("p1");
  EXPECT_EQ(claims.size(), 1u);
  media_claim::set_observer(previous);
}

// The guard knows a stamp only for the exact text it last read or wrote: any other text, however
// close (same length, same item count, one digit changed in place), is read again.
TEST_F(BoardStoreTest, AKnownStampHoldsOnlyForItsOwnText) {
  Board mine = board_of(7, "2026-03-01T10:15:30+00:00", 3);
  write_file(json::to_pretty(mine));
  Board loaded = load_board("p1");
  // Another writer bumps the version in place: the same length, the same items.
  Board theirs = mine;
  // Going from 7 to 8 changes one digit and keeps the length, so neither the size nor the item
  // count gives the change away.
  theirs.version = 8;
  write_file(json::to_pretty(theirs));
  // Checks the premise: if the lengths differed, the refusal below would prove less.
  ASSERT_EQ(file_text().size(), json::to_pretty(mine).size());
  EXPECT_THROW(save_board("p1", loaded), AppError);
  EXPECT_EQ(file_text(), json::to_pretty(theirs));

  // After a save of ours, a change written by someone else is still seen.
  Board again = load_board("p1");
  // The save takes the board from 8 to 9, so older is 8 and newer is 10. Once newer is on disk
  // both other boards are behind it, even the one this process wrote last.
  save_board("p1", again);
  Board older = again;
  older.version = again.version - 1;
  Board newer = again;
  newer.version = again.version + 1;
  write_file(json::to_pretty(newer));
  EXPECT_THROW(save_board("p1", older), AppError);
  EXPECT_THROW(save_board("p1", again), AppError);
  // Saved as a copy, so newer keeps version 10 and the result can be checked as 11.
  Board current = newer;
  save_board("p1", current);
  EXPECT_EQ(current.version, newer.version + 1);

  // An item beyond a cap that the stored text already holds stays savable, known or not.
  Board over = board_of(3, "2026-03-01T10:15:30+00:00", 1);
  // One byte over the cap for written text. write_file puts it on disk without the check that a
  // save would make.
  over.items[0].text = std::string(text_caps::kWrittenTextBytes + 1, 'x');
  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    write_file(json::to_pretty(over));
    Board b = warm ? load_board("p1") : over;
    EXPECT_NO_THROW(save_board("p1", b));
    // One byte more than the stored text. The save above stamped b, so its version and time match
    // the file, and the refusal comes from the text and not from the staleness guard.
    b.items[0].text = std::string(text_caps::kWrittenTextBytes + 2, 'x');
    EXPECT_THROW(save_board("p1", b), AppError);
  }
}

// read_board sets room aside from a count of the items before reading them: whatever the text,
// it reads exactly what from_text reads, and a board that reads holds no spare room.
TEST(ReadBoard, ReadsAsTheRecordReaderAndReservesOnce) {
  const std::string rich = zorv::test::kRichBoard;
  // Texts on which a count made from the raw characters could go astray: brackets, commas and
  // quotes inside strings, an "items" key within groups, a key spelt with an escape, nested arrays
  // in an item, spaces around the punctuation, and boards or items written as arrays instead of
  // objects.
  const char* texts[] = {
      zorv::test::kRichBoard,
      R"({"version":1,"updated_at":"","items":[]})",
      R"({"updated_at":"x","items":[{"id":"a","kind":"note","x":0,"y":0,"w":10,"h":10,"z":0,"text":"],[\"]},{"}]})",
      R"({"groups":{"items":"[1,2]"},"items":[["a","note",null,"[",0,0,10,10,0],{"id":"b,c","kind":"n","x":0,"y":0,"w":10,"h":10,"z":1,"notes":[{"id":"n","text":",,","created_at":""}]}],"updated_at":""})",
      R"({"\u0069tems":[],"items":[{"id":"a","kind":"k","x":0,"y":0,"w":10,"h":10,"z":0}],"updated_at":""})",
      R"(  {  "items"  :  [  {"id":"a","kind":"k","x":0,"y":0,"w":10,"h":10,"z":0}  ,  {"id":"b","kind":"k","x":0,"y":0,"w":10,"h":10,"z":0}  ]  ,  "updated_at" : "" } )",
      R"([[{"id":"a","kind":"k","x":0,"y":0,"w":10,"h":10,"z":0}],"",1])",
      // Texts that fail, further on or at once.
      R"({"items":[1,2,3,4,5,6,7,8,9,10],"updated_at":""})",
      R"({"items":[{"id":"a","kind":"k","x":0,"y":0,"w":10,"h":10,"z":0},)",
      R"({"items":[{"id":"a\)",
      R"({"items":[{"id":"a","kind":"k","x":0,"y":0,"w":10,"h":10,"z":0}],"updated_at":""} x)",
      "",
      "]]]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The plain reader is the reference: the same text must give the same board or the same error.
    const auto plain = json::from_text<Board>(text);
    const auto reserved = read_board(text);
    ASSERT_EQ(plain.has_value(), reserved.has_value());
    if (!plain) {
      EXPECT_EQ(plain.error(), reserved.error());
      continue;
    }
    EXPECT_EQ(*plain, *reserved);
    // Only texts that begin with a brace are held to this, so the board written as an array and
    // the one with leading spaces are not. A vector that grows as it is filled usually ends with
    // spare capacity, for example 8 for the six items of the rich board.
    if (std::string_view(text).starts_with("{")) {
      EXPECT_EQ(reserved->items.capacity(), reserved->items.size()) << "room set aside once";
    }
  }
  // Many short elements that are no items claim no more room than such text could fill.
  std::string many = R"({"updated_at":"","items":[)";
  // Each element takes two bytes of text including its comma, far less than a real item needs, yet
  // there are 100000 of them to count.
  for (int i = 0; i < 100000; ++i) many += i ? ",1" : "1";
  many += "]}";
  EXPECT_FALSE(read_board(many).has_value());
}

TEST_F(BoardStoreTest, RacingWritersLoseNoChange) {
  // Two load-change-save writers: one of them is refused, the other's change is kept whole.
  Board seed = board_of(0, "", 1);
  save_board("p1", seed);
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  // Both boards are loaded before a thread starts, so they hold the same version. Loaded inside
  // the threads, the second might see the first one's save, and then neither would be refused.
  Board first = load_board("p1");
  Board second = load_board("p1");
  for (Board* mine : {&first, &second}) {
    // The pointer is captured by value because the loop variable changes while the thread runs.
    writers.emplace_back([&, mine] {
      const std::string id = mine == &first ? "first" : "second";
      mine->items.push_back({.id = id, .kind = "note", .w = 10, .h = 10});
      // Two items for each writer, so a mixture of both changes or half of one would show in the
      // count: one seed item plus two makes 3.
      mine->items.push_back({.id = id + "-2", .kind = "note", .w = 10, .h = 10});
      try {
        save_board("p1", *mine);
      } catch (const AppError& e) {
        // Only a 409 is counted. A writer that failed for another reason would leave the count
        // short and fail the check after the join.
        if (e.get<app_error::Client>() && e.get<app_error::Client>()->status == 409) ++refused;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(refused.load(), 1);
  const Board stored = peek_board("p1");
  EXPECT_EQ(stored.items.size(), 3u);
  // The winner's board was stamped in place by its save, so it equals the stored one in version
  // and time as well as in items.
  EXPECT_TRUE(stored == first || stored == second);

  // mutate_board racing load-save-retry writers: every change arrives.
  constexpr int kRounds = 20;
  std::thread mutator([&] {
    for (int i = 0; i < kRounds; ++i) {
      // No retry here: each call must apply its change to the newest board, whatever the saver
      // stores in between.
      mutate_board("p1", [&](Board& b) {
        b.items.push_back({.id = "m" + std::to_string(i), .kind = "note", .w = 10, .h = 10});
        return true;
      });
    }
  });
  std::thread saver([&] {
    // The counter moves on only after a successful save. A refused round loads the board afresh
    // and adds the same id again, so each of the 20 items arrives once.
    for (int i = 0; i < kRounds;) {
      Board b = load_board("p1");
      b.items.push_back({.id = "s" + std::to_string(i), .kind = "note", .w = 10, .h = 10});
      try {
        save_board("p1", b);
        ++i;
      } catch (const AppError&) {
      }
    }
  });
  mutator.join();
  saver.join();
  // The 3 items from the first race plus 20 from each thread make 43; a lost or doubled change
  // would alter the sum.
  EXPECT_EQ(peek_board("p1").items.size(), 3u + 2 * kRounds);
}

// Turns the result into text so a table can hold it: "ok", the client message, or a fixed phrase
// for another kind of error. The status 400 is checked here, for each rejected item.
std::string item_verdict(const BoardItem& item) {
  auto r = validate_item(item);
  if (r) return "ok";
  const auto* client = r.error().get<app_error::Client>();
  if (!client) return "not a client error";
  EXPECT_EQ(client->status, 400);
  return client->text;
}

TEST(ValidateItem, Bounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The limits themselves are allowed: sizes from 10 to 10000, positions from -50000 to 50000. The
  // checks run in the order minimum size, maximum size, position, so a width of 5 with a height of
  // 20000 is reported as too small.
  const struct {
    float x, y, w, h;
    const char* verdict;
  } cases[] = {
      {0, 0, 10, 10, "ok"},
      {-50000, 50000, 10000, 10000, "ok"},
      {50000, -50000, 10000, 10000, "ok"},
      {0, 0, 5, 100, "Item a has invalid dimensions: 5x100"},
      {0, 0, 100, 9.5f, "Item a has invalid dimensions: 100x9.5"},
      {0, 0, 9.5f, 100, "Item a has invalid dimensions: 9.5x100"},
      {0, 0, 10000.5f, 10, "Item a exceeds max dimensions: 10000.5x10"},
      {0, 0, 10, 1e20f, "Item a exceeds max dimensions: 10x100000000000000000000"},
      {-50000.5f, 0, 10, 10, "Item a has out-of-bounds position: (-50000.5, 0)"},
      {50000.5f, 0, 10, 10, "Item a has out-of-bounds position: (50000.5, 0)"},
      {0, 50000.5f, 10, 10, "Item a has out-of-bounds position: (0, 50000.5)"},
      {0, -50001, 10, 10, "Item a has out-of-bounds position: (0, -50001)"},
      {0.25f, 0, 10, 10, "ok"},
      // NaN and infinities fail the check they reach, never pass it.
      {0, 0, nan, 10, "Item a has invalid dimensions: NaNx10"},
      {0, 0, 10, nan, "Item a has invalid dimensions: 10xNaN"},
      {0, 0, inf, 10, "Item a exceeds max dimensions: infx10"},
      {nan, 0, 10, 10, "Item a has out-of-bounds position: (NaN, 0)"},
      {0, nan, 10, 10, "Item a has out-of-bounds position: (0, NaN)"},
      {0, -inf, 10, 10, "Item a has out-of-bounds position: (0, -inf)"},
      // The first failing check wins.
      {90000, 0, 5, 20000, "Item a has invalid dimensions: 5x20000"},
      {90000, 0, 20000, 20, "Item a exceeds max dimensions: 20000x20"},
  };
  for (const auto& c : cases) {
    const BoardItem item{.id = "a", .kind = "note", .x = c.x, .y = c.y, .w = c.w, .h = c.h};
    EXPECT_EQ(item_verdict(item), c.verdict) << c.verdict;
  }
  // The item is also too small at 5x5, yet the error expected below is about the font size: the
  // presentation is checked before the dimensions.
  BoardItem styled{.id = "a", .kind = "note", .x = 0, .y = 0, .w = 5, .h = 5};
  styled.presentation = types::BoardPresentation{.fontSize = 200};
  EXPECT_EQ(item_verdict(styled), "presentation.fontSize must be finite and in 8..=160");
}

}  // namespace
}  // namespace zorv::board
