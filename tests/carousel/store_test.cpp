// The carousel store: listing (blank ids, missing, broken and unreadable files, the rendered-name
// merge from the newest backups), saving an empty list, creating (trims, defaults, ids drawn again
// while taken, two at once), get by exact id, reorder with every refusal before the write, and
// crash sweeps over create.
#include "carousel/store.hpp"

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "carousel/carousel_fixture.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"

namespace zorv::carousel {
namespace {

namespace fs = std::filesystem;
using testing::CarouselTest;
using testing::not_found_text;
using testing::Refusal;
using testing::refusal_of;

// Adds two helpers to the shared fixture. Backups are written straight from write_carousels rather
// than by way of save, so a test decides exactly which stamps and decks lie beside the current
// file, and can put broken or odd entries among them by hand.
class CarouselStoreTest : public CarouselTest {
 protected:
  // A backup of carousels.json under a stamp; greater stamps are newer.
  static fs::path backup(const std::string& stamp, const std::vector<Carousel>& decks) {
    // The stamps used in these tests have one width, so comparing them as text gives the same
    // order as comparing them by time.
    const fs::path p = folder() / (std::string(kCarouselsFile) + ".bak." + stamp);
    test::spit(p, write_carousels(decks));
    return p;
  }
  // Reads through get, so the result includes what the backups add; bytes() shows the current file
  // alone, and the merge test relies on that difference.
  static std::vector<std::string> rendered(const std::string& id) { return get("p1", id).rendered_asset_filenames; }
};

TEST_F(CarouselStoreTest, BlankIdsMissingFilesAndEmptySaves) {
  // With the folder gone, a call that merely created it again would already show up as a
  // difference in the tree.
  fs::remove_all(folder());
  const auto before = test::file_tree(root());
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_TRUE(list(blank).empty());
    // A blank project id reads as an empty list, so get refuses with the 404 that names the
    // carousel and says nothing about the project.
    EXPECT_EQ(refusal_of([&] { get(blank, "d1"); }), (Refusal{404, not_found_text("d1")}));
  }
  EXPECT_EQ(test::file_tree(root()), before) << "a blank project id touched the disk";
  EXPECT_EQ(refusal_of([] { list("a/b"); }).status, 0) << "an id that is no segment fails in the path";

  EXPECT_TRUE(list("p1").empty());
  // Saving an empty list depends on what is there. Without a file nothing is created, not even the
  // folder; with one, as further down, "[]" must be written, or the deck just made would stay in
  // the list.
  save("p1", {});
  EXPECT_FALSE(fs::exists(file())) << "an empty list with no file wrote one";
  EXPECT_FALSE(fs::exists(folder()));
  const Carousel made = create("p1", "  Launch  ", std::nullopt);
  EXPECT_EQ(list("p1"), std::vector<Carousel>{made});
  save("p1", {});
  EXPECT_EQ(test::slurp(file()), "[]");
}

TEST_F(CarouselStoreTest, CreateTrimsDefaultsAndStampsOnce) {
  struct Case {
    const char* name;
    std::string title;
    // Absent and blank are separate inputs with the same result, "1:1". A value that is neither is
    // trimmed but not checked for its form, which is why "tall" is kept.
    std::optional<std::string> aspect;
    std::string want_title, want_aspect;
  };
  const std::vector<Case> cases = {
      {"padded title, no aspect", "  Launch \t", std::nullopt, "Launch", "1:1"},
      {"blank aspect", "A", "   ", "A", "1:1"},
      {"padded aspect", "B", " 4:5 ", "B", "4:5"},
      {"aspect not of the W:H form", "C", "tall", "C", "tall"},
  };
  const std::regex id_form("[0-9a-f]{8}");
  std::vector<Carousel> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional has to be rebuilt by hand because create takes a view. The view borrows from
    // the case, which outlives the call.
    const Carousel deck =
        create("p1", c.title, c.aspect ? std::optional<std::string_view>(*c.aspect) : std::nullopt);
    EXPECT_EQ(deck.title, c.want_title);
    EXPECT_EQ(deck.aspect, c.want_aspect);
    EXPECT_TRUE(std::regex_match(deck.id, id_form)) << deck.id;
    // Two readings of the clock could differ, so this equality holds dependably only when one
    // stamp serves both fields.
    EXPECT_EQ(deck.created_at, deck.updated_at);
    EXPECT_TRUE(deck.slides.empty() && !deck.template_document && deck.rendered_asset_filenames.empty());
    made.push_back(deck);
  }
  EXPECT_EQ(list("p1"), made) << "appended in order";

  // Taken after the good creates, so the refusal below is compared with a file that holds four
  // decks and not with a missing one.
  const std::string stored = bytes();
  EXPECT_EQ(refusal_of([] { create("p1", " \t ", "4:5"); }),
            (Refusal{400, "create_carousel requires a non-empty title."}));
  EXPECT_EQ(bytes(), stored);
  // The title is checked before the project id is.
  EXPECT_EQ(refusal_of([] { create("../x", "", std::nullopt); }).status, 400);

  // Many draws are needed to meet rare shapes. If an id were a random number printed in hex
  // without padding, about one in sixteen would start with a zero and come out short; 200 draws
  // would almost surely hit one.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(std::regex_match(mint_id(), id_form));
}

TEST_F(CarouselStoreTest, NewIdsAreDrawnAgainWhileADeckOfTheFileHasThem) {
  store({deck("aaaaaaaa"), deck("bbbbbbbb")});
  // The first three draws are all taken, and "aaaaaaaa" comes twice, so drawing again just once is
  // not enough: create has to keep checking against the file until "cccccccc" comes up.
  std::deque<std::string> draws = {"aaaaaaaa", "bbbbbbbb", "aaaaaaaa", "cccccccc"};
  // The queue is captured by reference so the test can see afterwards how much was used. It must
  // hold enough ids, since front() on an empty deque is undefined.
  set_id_source_for_testing([&] {
    std::string id = draws.front();
    draws.pop_front();
    return id;
  });
  const Carousel made = create("p1", "New", std::nullopt);
  EXPECT_EQ(made.id, "cccccccc");
  // An empty queue shows that all four ids were asked for, the three rejected ones included.
  EXPECT_TRUE(draws.empty());
  std::vector<std::string> ids;
  for (const Carousel& c : list("p1")) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb", "cccccccc"}));
}

TEST_F(CarouselStoreTest, GetMatchesTheExactIdAndTheFirstOfTwo) {
  Carousel first = deck("Ab12cd34");
  Carousel second = deck("Ab12cd34");
  // The ids are equal, so the title is the only way to tell which of the two decks get returned.
  second.title = "second";
  store({first, second});
  EXPECT_EQ(get("p1", "Ab12cd34").title, "Deck Ab12cd34");
  // Neither case nor padding is forgiven, and the refusal quotes the id just as it was passed,
  // leading space included.
  EXPECT_EQ(refusal_of([] { get("p1", "ab12cd34"); }), (Refusal{404, not_found_text("ab12cd34")}));
  EXPECT_EQ(refusal_of([] { get("p1", " Ab12cd34"); }), (Refusal{404, not_found_text(" Ab12cd34")}));
}

TEST_F(CarouselStoreTest, BrokenAndUnreadableFilesRecoverFromTheNewestGoodBackup) {
  // Broken, with a good backup beside an older one and a broken newer one.
  test::spit(file(), "[{\"id\":");
  // Two good backups with different ids show which one was picked: "good" must win over the older
  // "old", although the newest file of all does not parse.
  backup("20260101T000000000", {deck("old")});
  backup("20260102T000000000", {deck("good")});
  test::spit(folder() / "carousels.json.bak.20260103T000000000", "not json");
  ASSERT_EQ(list("p1").size(), 1u);
  EXPECT_EQ(list("p1").front().id, "good");

  // Broken with no backup that parses: no decks, and the next write replaces it.
  for (const auto& e : fs::directory_iterator(folder())) fs::remove(e.path());
  test::spit(file(), "{oops");
  test::spit(folder() / "carousels.json.bak.20260103T000000000", "[");
  EXPECT_TRUE(list("p1").empty());
  const Carousel made = create("p1", "Fresh", std::nullopt);
  EXPECT_EQ(list("p1"), std::vector<Carousel>{made});

  // A stored selection with a key it does not define breaks the file like any other fault.
  for (const auto& e : fs::directory_iterator(folder())) fs::remove_all(e.path());
  // Only the extra key "x" is meant to be at fault. The deck is called "d" and the backup's deck
  // "kept", so a reader that let the key pass would show itself by the id.
  test::spit(file(), R"([{"id":"d","title":"t","slides":[{"template":{"pack_id":"p","page_id":"a","x":1},"id":"s","order":0}]}])");
  backup("20260101T000000000", {deck("kept")});
  EXPECT_EQ(list("p1").front().id, "kept");

  // Unreadable (a folder in its place): the backup when one parses, else the Io error.
  for (const auto& e : fs::directory_iterator(folder())) fs::remove_all(e.path());
  // A folder under the file's name makes reading fail even when the tests run as root, whom
  // permission bits would not stop.
  fs::create_directories(file());
  const Refusal unreadable = refusal_of([] { list("p1"); });
  EXPECT_EQ(unreadable.status, 0);
  EXPECT_TRUE(unreadable.message.starts_with("io")) << unreadable;
  // Unlike a file that merely fails to parse, one that cannot be read also stops create; the deck
  // is not added to a list assumed to be empty.
  EXPECT_EQ(refusal_of([] { create("p1", "x", std::nullopt); }).status, 0);
  backup("20260101T000000000", {deck("rescued")});
  ASSERT_EQ(list("p1").size(), 1u);
  EXPECT_EQ(list("p1").front().id, "rescued");
}

TEST_F(CarouselStoreTest, RenderedNamesAreMergedFromTheThreeNewestUsableBackups) {
  Carousel now = deck("d1");
  now.rendered_asset_filenames = {"own.png"};
  store({now, deck("d2")});

  Carousel newest = deck("d1");
  // Of these six entries only "b1.png" is new and usable. "own.png" is already in the current
  // list, "a/b.png" has a slash, one is empty, "..x.png" starts with dots, and the last repeats
  // the first.
  newest.rendered_asset_filenames = {"b1.png", "own.png", "a/b.png", "", "..x.png", "b1.png"};
  CarouselSlide with_template = slide("s1", 0);
  with_template.template_ = types::Selection{.pack_id = "p", .page_id = "a"};
  with_template.asset_filename = "t1.png";
  CarouselSlide plain = slide("s2", 1);
  plain.asset_filename = "plain.png";  // no template: not a rendered name
  newest.slides = {with_template, plain};
  Carousel gone = deck("zz");  // a deck the current file lacks adds nothing
  gone.rendered_asset_filenames = {"gone.png"};
  // The unknown deck stands first, so d1 has to be matched by id; matching by position would take
  // the wrong names.
  backup("20260105T000000000", {gone, newest});

  Carousel second = deck("d1");
  second.rendered_asset_filenames = {"b2.png"};
  backup("20260104T000000000", {second});
  // Third newest: a link to a good list, skipped.
  Carousel linked = deck("d1");
  linked.rendered_asset_filenames = {"linked.png"};
  const fs::path target = root() / "elsewhere.json";
  test::spit(target, write_carousels({linked}));
  // The link still uses up one of the three places although it is skipped: "b4.png" in the next
  // older backup must not move up into the result.
  fs::create_symlink(target, folder() / "carousels.json.bak.20260103T000000000");
  // Fourth newest: beyond the three looked at.
  Carousel fourth = deck("d1");
  fourth.rendered_asset_filenames = {"b4.png"};
  backup("20260102T000000000", {fourth});

  // The order follows the sources: the current file's own name, then the newest backup's list,
  // then its templated slide's picture, then the second backup.
  EXPECT_EQ(rendered("d1"), (std::vector<std::string>{"own.png", "b1.png", "t1.png", "b2.png"}));
  EXPECT_TRUE(rendered("d2").empty());
  EXPECT_NE(bytes().find("own.png"), std::string::npos);
  EXPECT_EQ(bytes().find("b1.png"), std::string::npos) << "list wrote the merge back";
}

TEST_F(CarouselStoreTest, OversizedAndNonRegularBackupsAreSkipped) {
  store({deck("d1")});
  Carousel big = deck("d1");
  big.rendered_asset_filenames = {"big.png"};
  std::string text = write_carousels({big});
  const fs::path exact = folder() / "carousels.json.bak.20260103T000000000";
  const fs::path over = folder() / "carousels.json.bak.20260104T000000000";
  // Trailing spaces are valid JSON whitespace, so the padding changes the size and not the
  // content. This file has exactly the limit and must still be read; the next has one byte more.
  test::spit(exact, text + std::string(kMergeBackupMaxBytes - text.size(), ' '));
  big.rendered_asset_filenames = {"over.png"};
  text = write_carousels({big});
  test::spit(over, text + std::string(kMergeBackupMaxBytes + 1 - text.size(), ' '));
  ASSERT_EQ(fs::file_size(exact), kMergeBackupMaxBytes);
  ASSERT_EQ(fs::file_size(over), kMergeBackupMaxBytes + 1);
  // The newest is a FIFO: read without blocking, and skipped.
  ASSERT_EQ(::mkfifo((folder() / "carousels.json.bak.20260105T000000000").c_str(), 0600), 0);
  // The FIFO, the oversized file and the exact one fill the three places, so the good backup is
  // just within reach. Finding "over.png" here would mean the limit was not applied.
  EXPECT_EQ(rendered("d1"), std::vector<std::string>{"big.png"});
}

TEST_F(CarouselStoreTest, ReorderRefusesBeforeWritingAndRenumbersInTheGivenOrder) {
  Carousel d = deck("d1", {slide("a", 0), slide("b", 1)});
  store({d});
  const std::string stored = bytes();
  // Starts with the closing quote of the slide id, so each case writes the opening part and the id
  // in front of it.
  const std::string no_slide = "\" in carousel \"d1\" \u2014 get_carousel lists the slide ids.";
  struct Case {
    const char* name;
    std::string carousel;
    std::vector<std::string> order;
    Refusal want;
  };
  // Entries are judged from left to right. In {"zz", "a", "a"} the unknown id is met first and
  // gives 404; in {"a", "a", "zz"} the repeat is met first and gives 400. Slides left out are
  // looked for only when every entry has passed.
  const std::vector<Case> cases = {
      {"empty order", "d1", {}, {400, "reorder_carousel_slides requires a non-empty order array of slide ids."}},
      {"unknown deck", "D1", {"a", "b"}, {404, not_found_text("D1")}},
      {"twice", "d1", {"a", "a"}, {400, "order lists slide \"a\" twice."}},
      {"no such slide", "d1", {"a", "zz"}, {404, "No slide \"zz" + no_slide}},
      {"the first failing entry decides", "d1", {"zz", "a", "a"}, {404, "No slide \"zz" + no_slide}},
      {"twice before unknown", "d1", {"a", "a", "zz"}, {400, "order lists slide \"a\" twice."}},
      {"a slide left out", "d1", {"a"}, {400, "order must list every slide in the carousel \u2014 missing: b."}},
      {"padded id", "d1", {" a", "b"}, {404, "No slide \" a" + no_slide}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { reorder("p1", c.carousel, c.order); }), c.want);
    // Checked after each case, because a refusal that came after the write would leave the same
    // message but a changed file.
    EXPECT_EQ(bytes(), stored);
  }
  store({deck("d1", {slide("a", 0), slide("b", 1), slide("c", 2)})});
  // Several missing slides are named together, in the deck's order.
  EXPECT_EQ(refusal_of([] { reorder("p1", "d1", {"b"}); }),
            (Refusal{400, "order must list every slide in the carousel \u2014 missing: a, c."}));

  // The three-slide deck replaced the file above, so the two-slide one has to be put back first.
  store({d});
  const Carousel after = reorder("p1", "d1", {"b", "a"});
  ASSERT_EQ(after.slides.size(), 2u);
  EXPECT_EQ(after.slides[0].id, "b");
  EXPECT_EQ(after.slides[0].order, 0u);
  EXPECT_EQ(after.slides[1].id, "a");
  EXPECT_EQ(after.slides[1].order, 1u);
  EXPECT_NE(after.updated_at, d.updated_at);
  EXPECT_EQ(after.created_at, d.created_at);
  // What reorder returns must equal what a fresh read gives, so the new order, numbers and stamp
  // were all stored.
  EXPECT_EQ(get("p1", "d1"), after);
}

TEST_F(CarouselStoreTest, TwoCreatesAtOnceBothLand) {
  for (int round = 0; round < 5; ++round) {
    // Starting without a folder makes the two threads also compete over creating it. The rounds
    // repeat because a race need not show on a single run.
    fs::remove_all(folder());
    std::string a, b;
    std::thread one([&] { a = create("p1", "One", std::nullopt).id; });
    std::thread two([&] { b = create("p1", "Two", std::nullopt).id; });
    // Both joins must come before a and b are read, since the threads write them. If the two
    // creates had read the same old list, the later write would drop the other's deck and the sets
    // would differ.
    one.join();
    two.join();
    std::set<std::string> ids;
    for (const Carousel& c : list("p1")) ids.insert(c.id);
    EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  }
}

TEST_F(CarouselStoreTest, CrashDuringCreateLeavesTheOldOrTheNewList) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first save" : "over an existing file");
    test::CrashSweep sweep;
    std::string old_bytes;
    sweep.setup = [&] {
      fs::remove_all(folder());
      fs::create_directories(folder());
      if (!first) store({deck("d1")});
      old_bytes = bytes();
    };
    sweep.operation = [] { (void)create("p1", "Crash", std::nullopt); };
    sweep.recover = [](const test::CrashPoint&) { (void)list("p1"); };
    sweep.check = [&](const test::CrashPoint& at) {
      const std::vector<Carousel> now = list("p1");
      // create appends, so a new deck can only be the last one.
      const bool has_new = !now.empty() && now.back().title == "Crash";
      const std::size_t old_count = first ? 0 : 1;
      if (at.completed) {
        EXPECT_TRUE(has_new) << "step " << at.step;
        EXPECT_EQ(now.size(), old_count + 1);
      } else {
        // A crash may leave either state but nothing between. Over an existing file that means one
        // deck, or two with "Crash" last; on a first save, none or one.
        EXPECT_TRUE(now.size() == old_count || (has_new && now.size() == old_count + 1)) << "step " << at.step;
      }
      if (!first) EXPECT_EQ(now.front().id, "d1") << "step " << at.step;
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 1u);
  }
}

}  // namespace
}  // namespace zorv::carousel
