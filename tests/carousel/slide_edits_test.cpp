// Changing slides: update_slide (blank asset, blank status, a capitalised font, no field), recording
// rendered images, template saves (ids reused by position, old template images kept, the refusals
// before the file is read, 404 and 409, a new deck stamped again), the read-only helpers (swipe
// order, frames, export names, frame sizes), a race of two slide changes and crash sweeps.
#include "carousel/slides.hpp"

#include <deque>
#include <filesystem>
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

// Ids are put into the text as the caller passed them, padding included, so a refusal for " s1"
// shows the space.
std::string no_slide(const std::string& slide, const std::string& deck) {
  return "No slide \"" + slide + "\" in carousel \"" + deck + "\" \u2014 get_carousel lists the slide ids.";
}

// The pack is the same throughout, so selections in these tests differ by page id alone.
types::Selection page(const std::string& id) { return types::Selection{.pack_id = "pack", .page_id = id}; }

// Builds an input slide for a template save. Kind and headline are filled with values that must
// not reach the stored slide, so a test can tell that the save ignored them.
NewSlide rendered(const std::string& page_id, const std::string& image) {
  NewSlide s;
  s.kind = "text";  // not used by a template save
  s.template_ = page(page_id);
  s.asset_filename = image;
  s.headline = "ignored";
  return s;
}

using SlideEditsTest = CarouselTest;

// A blank value means different things by field: it clears a filename, leaves the status alone,
// and is stored as it is for headline and body. Font and alignment values that are not accepted
// clear the field and do not raise a refusal.
TEST_F(SlideEditsTest, UpdateAppliesEachPresentFieldByItsRule) {
  // The slide begins with values in the fields that the cases clear, since clearing an unset field
  // would prove nothing. Its status is "review" and not the default "draft", so keeping it can be
  // told apart from resetting it.
  CarouselSlide s = slide("s1", 0);
  s.asset_filename = "a.png";
  s.source_filename = "src.png";
  s.status = "review";
  s.overlay_font = "inter";
  s.overlay_align = "left";
  s.headline = "old";
  store({deck("d1", {s, slide("s2", 1)})});

  struct Case {
    const char* name;
    SlideUpdate update;
    std::function<void(const CarouselSlide&)> check;
  };
  // Each update names just the fields under test; the others stay absent and must leave the slide
  // as it was. The last row goes past a limit in each overlay number: 200 becomes 96, -1 becomes 0
  // and 2 becomes 1.
  const std::vector<Case> cases = {
      {"blank asset clears it", {.asset_filename = "  "}, [](const CarouselSlide& x) { EXPECT_EQ(x.asset_filename, std::nullopt); }},
      {"asset trimmed", {.asset_filename = " b.png "}, [](const CarouselSlide& x) { EXPECT_EQ(x.asset_filename, "b.png"); }},
      {"blank source clears it", {.source_filename = ""}, [](const CarouselSlide& x) { EXPECT_EQ(x.source_filename, std::nullopt); }},
      {"blank status keeps it", {.status = " \t"}, [](const CarouselSlide& x) { EXPECT_EQ(x.status, "review"); }},
      {"status trimmed", {.status = " approved "}, [](const CarouselSlide& x) { EXPECT_EQ(x.status, "approved"); }},
      {"capitalised font clears it", {.overlay_font = "Inter"}, [](const CarouselSlide& x) { EXPECT_EQ(x.overlay_font, std::nullopt); }},
      {"alignment outside the set clears it", {.overlay_align = "right"},
       [](const CarouselSlide& x) { EXPECT_EQ(x.overlay_align, std::nullopt); }},
      {"headline untrimmed, empty kept", {.headline = "", .body = "  b  "},
       [](const CarouselSlide& x) {
         EXPECT_EQ(x.headline, "");
         EXPECT_EQ(x.body, "  b  ");
       }},
      {"sizes clamped", {.overlay_size = 200, .overlay_x = -1, .overlay_y = 2},
       [](const CarouselSlide& x) {
         EXPECT_EQ(x.overlay_size, 96.0F);
         EXPECT_EQ(x.overlay_x, 0.0F);
         EXPECT_EQ(x.overlay_y, 1.0F);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored afresh for each case, so a field cleared by one row is present again for the next.
    store({deck("d1", {s, slide("s2", 1)})});
    const Carousel after = update_slide("p1", "d1", "s1", c.update);
    c.check(after.slides[0]);
    // The neighbour must come through untouched, and the deck returned must equal the one read
    // back from storage.
    EXPECT_EQ(after.slides[1], slide("s2", 1));
    EXPECT_EQ(get("p1", "d1"), after);
  }
  // No field present: still stamped and written.
  store({deck("d1", {s})});
  const Carousel touched = update_slide("p1", "d1", "s1", {});
  // An update without fields still counts as a change, so a caller holding the earlier stamp has
  // to read the deck again.
  EXPECT_NE(touched.updated_at, deck("d1").updated_at);
  EXPECT_EQ(touched.slides[0], s);

  const std::string stored = bytes();
  // Deck and slide ids are matched exactly: "D1" does not find d1, and " s1" is not trimmed.
  // Comparing the stored bytes afterwards shows that neither refusal wrote.
  EXPECT_EQ(refusal_of([] { update_slide("p1", "D1", "s1", {}); }), (Refusal{404, not_found_text("D1")}));
  EXPECT_EQ(refusal_of([] { update_slide("p1", "d1", " s1", {}); }), (Refusal{404, no_slide(" s1", "d1")}));
  EXPECT_EQ(bytes(), stored);
}

// The source filename remembers the image a slide had before its first render. It is filled when
// it is absent or blank and then left alone, so repeated renders do not replace the original with
// an earlier render.
TEST_F(SlideEditsTest, AssignKeepsTheFirstSourceAndChecksEverySlideFirst) {
  CarouselSlide a = slide("s1", 0);
  a.asset_filename = "a.png";
  // This slide has a blank source and no asset, so there is nothing to remember and its source
  // ends up unset.
  CarouselSlide t = slide("s2", 1);
  t.kind = "text";
  t.source_filename = "  ";
  store({deck("d1", {a, t})});
  const Carousel once = assign_slide_assets("p1", "d1", {{"s1", "r1.png"}, {"s2", "card.png"}});
  EXPECT_EQ(once.slides[0].source_filename, "a.png");
  EXPECT_EQ(once.slides[0].asset_filename, "r1.png");
  EXPECT_EQ(once.slides[0].status, "ready");
  EXPECT_EQ(once.slides[1].source_filename, std::nullopt) << "a blank source takes the (absent) asset";
  EXPECT_EQ(once.slides[1].asset_filename, "card.png");
  // One call names s1 twice. The pairs are applied in order, so r1.png wins, and both names are
  // recorded.
  const Carousel twice = assign_slide_assets("p1", "d1", {{"s1", "r2.png"}, {"s1", "r1.png"}});
  EXPECT_EQ(twice.slides[0].source_filename, "a.png");
  EXPECT_EQ(twice.slides[0].asset_filename, "r1.png");
  // Names keep the order of their first appearance: r1.png and card.png come from the first call,
  // r2.png is appended, and the repeated r1.png is not added again.
  EXPECT_EQ(twice.rendered_asset_filenames, (std::vector<std::string>{"r1.png", "card.png", "r2.png"}));

  const std::string stored = bytes();
  // The first pair is valid on its own. The unknown id in the second must stop the call before s1
  // is changed, so there is no partial assignment.
  EXPECT_EQ(refusal_of([] { assign_slide_assets("p1", "d1", {{"s1", "x.png"}, {"zz", "y.png"}}); }),
            (Refusal{404, no_slide("zz", "d1")}));
  // The empty list is refused before the project id is looked at, which is why an unusable project
  // still gives this 400.
  EXPECT_EQ(refusal_of([] { assign_slide_assets("no/such", "d1", {}); }),
            (Refusal{400, "render_carousel_slides rendered nothing to assign."}));
  EXPECT_EQ(refusal_of([] { assign_slide_assets("p1", "nope", {{"s1", "x.png"}}); }), (Refusal{404, not_found_text("nope")}));
  EXPECT_EQ(bytes(), stored);
}

TEST_F(SlideEditsTest, TemplateSaveOverAnExistingDeckReusesIdsByPosition) {
  // Two slides with a template and one without, since the save treats their images differently
  // when it replaces them.
  CarouselSlide t1 = slide("old1", 0);
  t1.template_ = page("a");
  t1.asset_filename = "old-a.png";
  CarouselSlide t2 = slide("old2", 1);
  t2.template_ = page("b");
  t2.asset_filename = "old-b.png";
  CarouselSlide plain = slide("old3", 2);
  plain.asset_filename = "photo.png";
  Carousel d = deck("d1", {t1, t2, plain});
  d.rendered_asset_filenames = {"r.png"};
  store({d, deck("d2")});
  const TemplateDocument doc{1, {page("x"), page("y")}};
  // The stamp passed is the one stored with the deck, as a save over an existing deck needs. The
  // title is padded to show that it is trimmed, and the aspect is padded to show that it is not.
  const Carousel after = save_template_document("p1", std::string("d1"), d.updated_at, "  New title ", " 1080:1350 ", doc,
                                                {rendered("x", "new-x.png"), rendered("y", "new-y.png")});
  // Three slides shrink to two. New slides take over the ids at positions 0 and 1, and old3 goes
  // because no new slide stands at its position.
  ASSERT_EQ(after.slides.size(), 2u);
  EXPECT_EQ(after.slides[0].id, "old1");
  EXPECT_EQ(after.slides[1].id, "old2");
  EXPECT_EQ(after.title, "New title");
  EXPECT_EQ(after.aspect, " 1080:1350 ") << "the aspect as passed";
  EXPECT_EQ(after.template_document, doc);
  // The names already recorded come first, then the images of the replaced template slides, then
  // the new images. photo.png is missing because its slide had no template.
  EXPECT_EQ(after.rendered_asset_filenames,
            (std::vector<std::string>{"r.png", "old-a.png", "old-b.png", "new-x.png", "new-y.png"}));
  const CarouselSlide& x = after.slides[0];
  // The input said "text" and carried a headline; the stored slide is an image with its text
  // fields unset.
  EXPECT_EQ(x.kind, "image");
  EXPECT_EQ(x.status, "ready");
  EXPECT_EQ(x.template_, page("x"));
  EXPECT_EQ(x.asset_filename, "new-x.png");
  // Asset and source are the same file here, unlike in an assignment, where the source keeps the
  // earlier image.
  EXPECT_EQ(x.source_filename, "new-x.png");
  EXPECT_EQ(x.order, 0u);
  EXPECT_FALSE(x.headline || x.body || x.overlay_font || x.overlay_size);
  EXPECT_EQ(get("p1", "d1"), after);
  EXPECT_EQ(get("p1", "d2"), deck("d2"));

  // Three pages over two slides: the third gets an id the deck does not hold.
  std::deque<std::string> draws = {"old1", "old2", "fresh003"};
  set_id_source_for_testing([&] {
    std::string id = draws.front();
    draws.pop_front();
    return id;
  });
  // The stamp must come from the previous save, because the deck's first stamp is out of date by
  // now. The document lists one page against three rendered slides, and the save accepts that
  // difference.
  const Carousel grown = save_template_document("p1", std::string("d1"), after.updated_at, "T", "1:1",
                                                TemplateDocument{1, {page("x")}},
                                                {rendered("x", "1.png"), rendered("y", "2.png"), rendered("z", "3.png")});
  EXPECT_EQ(grown.slides[2].id, "fresh003");
  EXPECT_EQ(grown.slides[2].order, 2u);
}

TEST_F(SlideEditsTest, TemplateSaveRefusals) {
  store({deck("d1", {slide("s", 0)})});
  const std::string stored = bytes();
  // One message covers three conditions: a blank title, a slide count outside 1 to 30, and a
  // document version other than the accepted 1.
  const std::string limits = "A template carousel needs a title and 1 to 30 rendered slides.";
  const TemplateDocument v1{1, {}};
  // One slide over the limit; the accepted limit of 30 is tried after the table.
  std::vector<NewSlide> thirty_one(31, rendered("a", "a.png"));
  NewSlide no_image = rendered("a", "a.png");
  no_image.asset_filename.reset();
  NewSlide no_template = rendered("a", "a.png");
  no_template.template_.reset();
  const std::string stamp = deck("d1").updated_at;
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> id, expected;
    std::string title;
    TemplateDocument doc;
    std::vector<NewSlide> slides;
    Refusal want;
  };
  // An existing deck needs its stamp exactly as stored: absent or padded, it is a 409. This is
  // stricter than add_slides, which trims the stamp before comparing. The row for the missing
  // image puts the faulty slide second, so checking the first slide alone would not be enough.
  const std::vector<Case> cases = {
      // Before the file is read: an unusable project id does not matter yet.
      {"31 slides", "no/such", "d1", stamp, "T", v1, thirty_one, {400, limits}},
      {"no slides", "no/such", "d1", stamp, "T", v1, {}, {400, limits}},
      {"blank title", "no/such", "d1", stamp, "  ", v1, {rendered("a", "a.png")}, {400, limits}},
      {"version 2", "no/such", "d1", stamp, "T", {2, {}}, {rendered("a", "a.png")}, {400, limits}},
      {"unknown deck", "p1", "D1", stamp, "T", v1, {rendered("a", "a.png")}, {404, "Carousel was not found in this project."}},
      {"no stamp", "p1", "d1", std::nullopt, "T", v1, {rendered("a", "a.png")},
       {409, "Carousel changed. Reopen it before saving again."}},
      {"padded stamp", "p1", "d1", " " + stamp, "T", v1, {rendered("a", "a.png")},
       {409, "Carousel changed. Reopen it before saving again."}},
      {"second slide without image", "p1", "d1", stamp, "T", v1, {rendered("a", "a.png"), no_image},
       {400, "Template document has an unrendered slide."}},
      {"slide without template", "p1", std::nullopt, std::nullopt, "T", v1, {no_template},
       {400, "Template document has an unrendered slide."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusal and stored bytes are checked for each row, so a save that wrote first and refused
    // afterwards would be caught.
    EXPECT_EQ(refusal_of([&] { save_template_document(c.project, c.id, c.expected, c.title, "1:1", c.doc, c.slides); }),
              c.want);
    EXPECT_EQ(bytes(), stored);
  }
  std::vector<NewSlide> thirty(30, rendered("a", "a.png"));
  // This call succeeds and writes, so it has to come after the rows that compare with the stored
  // bytes.
  EXPECT_EQ(save_template_document("p1", std::nullopt, std::nullopt, "T", "1:1", v1, thirty).slides.size(), 30u);
}

TEST_F(SlideEditsTest, ANewTemplateDeckIsAppendedAndStampedAgain) {
  store({deck("d1")});
  // Without a deck id there is nothing to compare a stamp with, so the text "ignored" does not
  // cause a 409.
  const Carousel made = save_template_document("p1", std::nullopt, "ignored", " Fresh ", "", TemplateDocument{1, {page("a")}},
                                               {rendered("a", "a.png")});
  EXPECT_EQ(made.title, "Fresh");
  EXPECT_EQ(made.aspect, "") << "neither trimmed nor defaulted";
  // The stamps are compared as text, which follows time order as long as both have the same
  // layout. Equal stamps are allowed, since the second stamping can fall on the same instant.
  EXPECT_GE(made.updated_at, made.created_at);
  EXPECT_NE(made.id, "d1");
  const std::vector<Carousel> all = list("p1");
  ASSERT_EQ(all.size(), 2u);
  // The new deck goes to the end of the list, so the existing one keeps its place.
  EXPECT_EQ(all[1], made);
}

// The slides are stored out of swipe order, and three of them share order 1, to bring out how ties
// are handled.
TEST_F(SlideEditsTest, ReadOnlyHelpers) {
  CarouselSlide b = slide("b", 1);
  b.asset_filename = "  b.png ";
  CarouselSlide a = slide("a", 0);
  a.asset_filename = "a.png";
  CarouselSlide none = slide("n", 2);
  CarouselSlide blank = slide("w", 1);
  blank.asset_filename = "  ";
  CarouselSlide tie = slide("t", 1);
  tie.asset_filename = "t.png";
  const Carousel d = deck("d", {b, a, none, blank, tie});
  std::vector<std::string> order;
  for (const CarouselSlide* s : ordered_slides(d)) order.push_back(s->id);
  // Sorting is by order, and ties keep their stored sequence, so b, w and t follow each other as
  // they do in the deck.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "w", "t", "n"}));
  // Slides with an absent or blank asset have no frame and are left out. The filename is trimmed
  // on the way, so "  b.png " becomes "b.png".
  EXPECT_EQ(export_frames(d), (std::vector<std::pair<std::string, std::string>>{{"a", "a.png"}, {"b", "b.png"}, {"t", "t.png"}}));
  EXPECT_TRUE(ordered_slides(deck("e")).empty());

  // Numbers are padded to at least two digits; 100 keeps its three, so names sort as text only up
  // to 99.
  EXPECT_EQ(slide_export_name(3, "png"), "slide-03.png");
  EXPECT_EQ(slide_export_name(7, "jpg"), "slide-07.jpg");
  EXPECT_EQ(slide_export_name(12, "png"), "slide-12.png");
  EXPECT_EQ(slide_export_name(100, "png"), "slide-100.png");

  struct Case {
    const char* aspect;
    std::uint32_t height;
  };
  // The width stays 1080 and the height is 1080 times the second number over the first, rounded:
  // 16:9 gives 607.5 and so 608, 1.91:1 gives 565.4 and so 565. Parts after the second are
  // ignored. Text that is not two positive numbers falls back to a square. The height is at least
  // 1, as for 1000000:1, and has no upper limit in these rows: 1:1000 gives 1080000.
  const std::vector<Case> sizes = {
      {"1:1", 1080},   {"4:5", 1350},      {"9:16", 1920}, {"16:9", 608},   {"3:4", 1440},    {"2:3", 1620},
      {"1.91:1", 565}, {"4:5:7", 1350},    {"abc", 1080},  {"4:0", 1080},   {"0:5", 1080},    {"", 1080},
      {" 4 : 5 ", 1350}, {"4", 1080},      {"-4:5", 1080}, {"4:x", 1080},   {"+4:5", 1350},   {"1080:1", 1},
      {"1:1000", 1080000}, {"1000000:1", 1}, {"nan:1", 1080}, {"4 5:5", 1080},
  };
  for (const Case& c : sizes) {
    EXPECT_EQ(aspect_dimensions(c.aspect), (FrameSize{1080, c.height})) << c.aspect;
  }
}

// Both operations change one slide but store the whole deck. If their read and write steps could
// interleave, one would put back an old copy of the other's slide.
TEST_F(SlideEditsTest, AnAssignmentRacingAnUpdateOfAnotherSlideKeepsBoth) {
  store({deck("d1", {slide("s1", 0), slide("s2", 1)})});
  std::thread assigner([] {
    for (int i = 0; i < 20; ++i) (void)assign_slide_assets("p1", "d1", {{"s1", "r" + std::to_string(i) + ".png"}});
  });
  std::thread updater([] {
    for (int i = 0; i < 20; ++i) (void)update_slide("p1", "d1", "s2", {.headline = "h" + std::to_string(i)});
  });
  // Both threads must be finished before the deck is read. Within a thread the calls run in
  // sequence, so the last values are r19.png and h19.
  assigner.join();
  updater.join();
  const Carousel after = get("p1", "d1");
  EXPECT_EQ(after.slides[0].asset_filename, "r19.png");
  EXPECT_EQ(after.slides[1].headline, "h19");
  // Twenty different images were assigned, so a smaller count would mean that a later write
  // dropped a recorded name.
  EXPECT_EQ(after.rendered_asset_filenames.size(), 20u);
}

TEST_F(SlideEditsTest, CrashDuringATemplateSaveOrAnUpdateLeavesTheOldOrTheNewList) {
  CarouselSlide t = slide("s1", 0);
  t.template_ = page("a");
  t.asset_filename = "old.png";
  const Carousel old_deck = deck("d1", {t, slide("s2", 1)});
  // Each operation brings its own test for the new state, based on content, because a save also
  // sets a fresh stamp that the test cannot predict.
  struct Op {
    const char* name;
    std::function<void()> run;
    std::function<bool(const Carousel&)> is_new;
  };
  // The template save can use the old deck's stamp at each step because the setup stores that same
  // deck again first.
  const std::vector<Op> ops = {
      {"template save",
       [&] {
         (void)save_template_document("p1", std::string("d1"), old_deck.updated_at, "T", "1:1", TemplateDocument{1, {page("b")}},
                                      {rendered("b", "new.png")});
       },
       [](const Carousel& c) { return c.slides.size() == 1 && c.slides[0].asset_filename == "new.png"; }},
      {"update", [] { (void)update_slide("p1", "d1", "s2", {.headline = "new"}); },
       [](const Carousel& c) { return c.slides.size() == 2 && c.slides[1].headline == "new"; }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    test::CrashSweep sweep;
    // The folder is emptied before each step, so files left by the previous interrupted run cannot
    // decide what this one reads back.
    sweep.setup = [&] {
      fs::remove_all(folder());
      fs::create_directories(folder());
      store({old_deck});
    };
    sweep.operation = op.run;
    // Reading the list is the whole recovery; no separate repair call is made.
    sweep.recover = [](const test::CrashPoint&) { (void)list("p1"); };
    sweep.check = [&](const test::CrashPoint& at) {
      std::vector<Carousel> now = list("p1");
      ASSERT_EQ(now.size(), 1u) << "step " << at.step;
      // A run that was not interrupted must show the new state. The old deck is accepted only
      // after an interruption.
      if (at.completed) {
        EXPECT_TRUE(op.is_new(now[0]));
      } else {
        // The old list read back beside its backup has the template slide's image merged into
        // its rendered names; that is the merge, not a torn file.
        Carousel merged_old = old_deck;
        // Just old.png is merged, because s1 is the only slide with a template and s2 has no image
        // to add.
        merged_old.rendered_asset_filenames = {"old.png"};
        EXPECT_TRUE(op.is_new(now[0]) || now[0] == old_deck || now[0] == merged_old) << "step " << at.step;
      }
    };
    // A result of one or less fails the test, so a sweep that hardly ran cannot pass on the
    // strength of its few checks.
    EXPECT_GT(test::run_crash_sweep(sweep), 1u);
  }
}

}  // namespace
}  // namespace zorv::carousel
