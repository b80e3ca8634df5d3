// Adding slides: orders after the highest, replace under the stored stamp (matching, stale,
// padded, missing), the kind refusals by position, the clamps, the source and status defaults,
// slide ids drawn again while taken; eight appenders at once, a registration racing an append,
// and a crash sweep over a replace.
#include "carousel/slides.hpp"

#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "carousel/carousel_fixture.hpp"
#include "support/crash_harness.hpp"

namespace zorv::carousel {
namespace {

namespace fs = std::filesystem;
using testing::CarouselTest;
using testing::not_found_text;
using testing::Refusal;
using testing::refusal_of;

// Leaves the source unset, so tests can watch it being filled from the asset.
NewSlide image(const std::string& asset) {
  NewSlide s;
  s.kind = "image";
  s.asset_filename = asset;
  return s;
}
NewSlide text_card(const std::string& headline) {
  NewSlide s;
  s.kind = "text";
  s.headline = headline;
  return s;
}

// Lists the orders in the sequence the slides are stored, without sorting, so the tests see
// position and order together.
std::vector<std::uint32_t> orders(const Carousel& c) {
  std::vector<std::uint32_t> out;
  for (const CarouselSlide& s : c.slides) out.push_back(s.order);
  return out;
}

using AddSlidesTest = CarouselTest;

// New slides are numbered from the highest order plus one, not from the slide count: orders 0, 1
// and 5 are followed by 6 and 7, although the deck holds three slides.
TEST_F(AddSlidesTest, OrdersContinueAfterTheHighestAndStartAtZero) {
  store({deck("d1", {slide("a", 0), slide("b", 1), slide("c", 5)}), deck("d2")});
  const Carousel after = add_slides("p1", "d1", {image("x.png"), text_card("Hi")}, false, std::nullopt);
  EXPECT_EQ(orders(after), (std::vector<std::uint32_t>{0, 1, 5, 6, 7}));
  EXPECT_EQ(get("p1", "d1"), after);
  EXPECT_NE(after.updated_at, "2026-01-01T00:00:00+00:00");
  // An empty deck has no highest order, so numbering starts at 0. The stamp is not compared when
  // the call only appends.
  const Carousel empty = add_slides("p1", "d2", {text_card("One")}, false, "ignored without replace");
  EXPECT_EQ(orders(empty), std::vector<std::uint32_t>{0});
  // Slides stored out of order: still one past the highest.
  store({deck("d3", {slide("a", 7), slide("b", 2)})});
  // The last stored slide has order 2, so counting on from it would give 3. The highest is 7, so
  // the new slide gets 8.
  EXPECT_EQ(orders(add_slides("p1", "d3", {text_card("x")}, false, std::nullopt)),
            (std::vector<std::uint32_t>{7, 2, 8}));
}

TEST_F(AddSlidesTest, RefusalsComeInOrderAndWriteNothing) {
  Carousel d = deck("d1", {slide("a", 0)});
  store({d});
  const std::string stored = bytes();
  // Kinds are matched exactly, without changing case or trimming, and the refusal quotes the value
  // as it was passed.
  NewSlide capital = image("a.png");
  capital.kind = "Image";
  NewSlide padded = text_card("x");
  padded.kind = " text";
  const std::string stale = "Carousel changed since it was read \u2014 call get_carousel and rebuild from the latest deck.";
  const std::string need_stamp = "Replacing a carousel requires expected_updated_at from get_carousel.";
  struct Case {
    const char* name;
    std::string project;
    std::string carousel;
    std::vector<NewSlide> slides;
    bool replace;
    std::optional<std::string> expected;
    Refusal want;
  };
  // The rows show which check comes first: the slides and their kinds, then the presence of a
  // stamp for a replace, then the deck, then the stamp's value. Slide positions in the messages
  // count from 1. A blank stamp counts as absent (428), and a stamp that differs is stale (409);
  // trimming touches the ends only, so a space inside makes it differ.
  const std::vector<Case> cases = {
      {"no slides", "p1", "d1", {}, false, std::nullopt, {400, "add_carousel_slides requires a non-empty slides array."}},
      {"capital kind", "p1", "d1", {capital}, false, std::nullopt,
       {400, "slide 1 kind must be one of image, text (got \"Image\")."}},
      {"third slide bad", "p1", "d1", {image("a"), text_card("b"), padded}, false, std::nullopt,
       {400, "slide 3 kind must be one of image, text (got \" text\")."}},
      {"replace without stamp", "p1", "d1", {image("a")}, true, std::nullopt, {428, need_stamp}},
      {"replace with a blank stamp", "p1", "d1", {image("a")}, true, "   ", {428, need_stamp}},
      // The stamp's presence is checked before the file is read: even an unusable project id.
      {"428 before the project", "no/such", "d1", {image("a")}, true, std::nullopt, {428, need_stamp}},
      {"kind before stamp", "p1", "d1", {capital}, true, std::nullopt,
       {400, "slide 1 kind must be one of image, text (got \"Image\")."}},
      {"unknown deck", "p1", "D1", {image("a")}, false, std::nullopt, {404, not_found_text("D1")}},
      {"stale stamp", "p1", "d1", {image("a")}, true, "2025-01-01T00:00:00+00:00", {409, stale}},
      {"stamp differing inside", "p1", "d1", {image("a")}, true, "2026-01-01T00:00:00 +00:00", {409, stale}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call is wrapped so that its refusal comes back as a value, and the byte comparison that
    // follows shows that the file was left alone.
    EXPECT_EQ(refusal_of([&] { add_slides(c.project, c.carousel, c.slides, c.replace, c.expected); }), c.want);
    EXPECT_EQ(bytes(), stored);
  }
}

TEST_F(AddSlidesTest, ReplaceUnderTheCurrentStampRebuildsFromZeroAndKeepsTheRest) {
  // The orders start at 3 and 4, so a replace that continued the numbering would show up as 5 and
  // 6.
  Carousel d = deck("d1", {slide("a", 3), slide("b", 4)});
  d.template_document = TemplateDocument{1, {}};
  d.rendered_asset_filenames = {"r.png"};
  store({d});
  // The stamp is padded on both sides and still accepted, since the ends are trimmed before
  // comparing.
  const Carousel after =
      add_slides("p1", "d1", {image("n1.png"), image("n2.png")}, true, "  " + d.updated_at + " \t");
  ASSERT_EQ(after.slides.size(), 2u);
  EXPECT_EQ(orders(after), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(after.slides[0].asset_filename, "n1.png");
  // A replace swaps the slides only. The template document, the rendered names and the creation
  // time stay with the deck.
  EXPECT_EQ(after.template_document, d.template_document);
  EXPECT_EQ(after.rendered_asset_filenames, d.rendered_asset_filenames);
  EXPECT_EQ(after.created_at, d.created_at);
  // The same stamp again is stale now.
  EXPECT_EQ(refusal_of([&] { add_slides("p1", "d1", {image("n3.png")}, true, d.updated_at); }).status, 409);
  // The first replace changed the stamp, so the next one has to pass the stamp from its result.
  EXPECT_EQ(add_slides("p1", "d1", {image("n3.png")}, true, after.updated_at).slides.size(), 1u);
}

TEST_F(AddSlidesTest, FieldsAreClampedDefaultedAndKeptAsTheOperationSays) {
  store({deck("d1")});
  // The first slide goes over the upper limits and uses values outside the accepted sets, the
  // second goes under the size limit and pads accepted values, and the third leaves the optional
  // fields unset.
  NewSlide loud;
  loud.kind = "image";
  loud.asset_filename = " a.png ";
  loud.overlay_size = 120;
  loud.overlay_x = -0.2F;
  loud.overlay_y = 1.5F;
  loud.overlay_font = "  editorial ";
  loud.overlay_color = "red";
  loud.overlay_align = "right";
  loud.headline = "";
  loud.body = "  body  ";
  loud.status = "  ";
  NewSlide quiet;
  quiet.kind = "text";
  quiet.overlay_size = 10;
  quiet.overlay_font = "Inter";
  quiet.overlay_color = " black";
  quiet.overlay_align = "center";
  quiet.status = " ready ";
  quiet.source_filename = "src.png";
  NewSlide bare;
  bare.kind = "image";
  const Carousel after = add_slides("p1", "d1", {loud, quiet, bare}, false, std::nullopt);
  ASSERT_EQ(after.slides.size(), 3u);
  const CarouselSlide& a = after.slides[0];
  // Sizes are held between 24 and 96, so 120 becomes 96 here and the 10 of the second slide
  // becomes 24. Both coordinates are held between 0 and 1.
  EXPECT_EQ(a.overlay_size, 96.0F);
  EXPECT_EQ(a.overlay_x, 0.0F);
  EXPECT_EQ(a.overlay_y, 1.0F);
  EXPECT_EQ(a.overlay_font, "editorial");
  EXPECT_EQ(a.overlay_color, std::nullopt);
  EXPECT_EQ(a.overlay_align, std::nullopt);
  // Adding keeps the filename's spaces, whereas update_slide trims them.
  EXPECT_EQ(a.asset_filename, " a.png ") << "stored untrimmed";
  EXPECT_EQ(a.source_filename, " a.png ") << "the source defaults to the asset";
  EXPECT_EQ(a.headline, "") << "an empty text stays";
  EXPECT_EQ(a.body, "  body  ");
  // A blank status falls back to "draft" for a new slide; in an update the same blank keeps the
  // existing status.
  EXPECT_EQ(a.status, "draft");
  EXPECT_EQ(a.kind, "image");
  const CarouselSlide& b = after.slides[1];
  EXPECT_EQ(b.overlay_size, 24.0F);
  // Font names are case-sensitive, so "Inter" is dropped. The colour " black" is accepted because
  // it is trimmed before the lookup.
  EXPECT_EQ(b.overlay_font, std::nullopt);
  EXPECT_EQ(b.overlay_color, "black");
  EXPECT_EQ(b.overlay_align, "center");
  EXPECT_EQ(b.status, "ready");
  // A source that was given is kept even though the slide has no asset.
  EXPECT_EQ(b.source_filename, "src.png");
  EXPECT_EQ(b.asset_filename, std::nullopt);
  const CarouselSlide& c = after.slides[2];
  // Clamping works only on values that are present: an absent size stays absent and does not
  // become 24.
  EXPECT_FALSE(c.asset_filename || c.source_filename || c.overlay_size || c.overlay_x || c.overlay_y);
  std::set<std::string> ids;
  for (const CarouselSlide& s : after.slides) ids.insert(s.id);
  EXPECT_EQ(ids.size(), 3u);

  EXPECT_EQ(clamp_overlay_font(std::nullopt), std::nullopt);
  EXPECT_EQ(clamp_overlay_align(" left\n"), "left");
  EXPECT_EQ(clamp_overlay_color("White"), std::nullopt);
}

TEST_F(AddSlidesTest, SlideIdsAreDrawnAgainWhileTheDeckHasThem) {
  store({deck("d1", {slide("aaaaaaaa", 0)}), deck("d2", {slide("cccccccc", 0)})});
  // The first slide passes over aaaaaaaa, which the deck holds, and takes bbbbbbbb. The second
  // passes over both and takes cccccccc, so five draws serve two slides.
  std::deque<std::string> draws = {"aaaaaaaa", "bbbbbbbb", "aaaaaaaa", "bbbbbbbb", "cccccccc"};
  set_id_source_for_testing([&] {
    std::string id = draws.front();
    draws.pop_front();
    return id;
  });
  const Carousel after = add_slides("p1", "d1", {text_card("1"), text_card("2")}, false, std::nullopt);
  ASSERT_EQ(after.slides.size(), 3u);
  EXPECT_EQ(after.slides[1].id, "bbbbbbbb");
  EXPECT_EQ(after.slides[2].id, "cccccccc") << "a slide of another deck does not count, one of this call does";
  // An empty queue shows that no id was accepted too early; one draw left over would mean a
  // collision had been missed.
  EXPECT_TRUE(draws.empty());
}

TEST_F(AddSlidesTest, EightAppendersAtOnceAllLand) {
  store({deck("d1")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // are running.
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        (void)add_slides("p1", "d1", {text_card(std::to_string(t) + "-" + std::to_string(i))}, false, std::nullopt);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const Carousel after = get("p1", "d1");
  // Eight threads with ten calls each make 80 slides. An append that worked from an outdated copy
  // would lose some of them.
  ASSERT_EQ(after.slides.size(), 80u);
  std::set<std::uint32_t> seen_orders;
  std::set<std::string> ids, headlines;
  for (const CarouselSlide& s : after.slides) {
    seen_orders.insert(s.order);
    ids.insert(s.id);
    headlines.insert(*s.headline);
  }
  // Eighty different orders between 0 and 79 leave no gap and no repeat, so each append saw the
  // result of the one before it.
  EXPECT_EQ(seen_orders.size(), 80u);
  EXPECT_EQ(*seen_orders.begin(), 0u);
  EXPECT_EQ(*seen_orders.rbegin(), 79u);
  EXPECT_EQ(ids.size(), 80u);
  // Each headline is unique to its thread and round, so a full set means that no slide was stored
  // twice in place of another.
  EXPECT_EQ(headlines.size(), 80u);
}

// Two different operations write for the same project at the same time, and the 20 results of each
// must survive.
TEST_F(AddSlidesTest, ARegistrationRacingAnAppendKeepsBoth) {
  store({deck("d1")});
  std::thread adder([] {
    for (int i = 0; i < 20; ++i) (void)add_slides("p1", "d1", {text_card(std::to_string(i))}, false, std::nullopt);
  });
  std::thread registrar([] {
    for (int i = 0; i < 20; ++i) register_internal_asset("p1", "carousel-cutout-" + std::to_string(i) + ".png");
  });
  // Results are read only after both threads have ended, otherwise the counts could be taken
  // halfway.
  adder.join();
  registrar.join();
  EXPECT_EQ(get("p1", "d1").slides.size(), 20u);
  EXPECT_EQ(internal_asset_filenames("p1").size(), 20u);
}

TEST_F(AddSlidesTest, CrashDuringAReplaceLeavesTheOldOrTheNewDeck) {
  const Carousel old_deck = deck("d1", {slide("a", 0), slide("b", 1)});
  test::CrashSweep sweep;
  // Each step starts from an empty folder with the same two decks, which also keeps old_deck's
  // stamp valid for the replace.
  sweep.setup = [&] {
    fs::remove_all(folder());
    fs::create_directories(folder());
    store({old_deck, deck("d2")});
  };
  sweep.operation = [&] { (void)add_slides("p1", "d1", {image("n.png")}, true, old_deck.updated_at); };
  sweep.recover = [](const test::CrashPoint&) { (void)list("p1"); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::vector<Carousel> now = list("p1");
    ASSERT_EQ(now.size(), 2u) << "step " << at.step;
    // The second deck is not part of the replace and must be intact after an interruption at any
    // step, because both decks are stored in one list.
    EXPECT_EQ(now[1], deck("d2"));
    // The new deck is recognised by its single slide and that slide's image, since its slide id
    // and stamp are made during the call.
    const bool is_new = now[0].slides.size() == 1 && now[0].slides[0].asset_filename == "n.png";
    if (at.completed) {
      EXPECT_TRUE(is_new);
    } else {
      // After an interruption either deck is acceptable, but it has to be whole: a mixture of old
      // and new slides matches neither side.
      EXPECT_TRUE(is_new || now[0] == old_deck) << "step " << at.step;
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 1u);
}

}  // namespace
}  // namespace zorv::carousel
