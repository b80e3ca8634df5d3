// Native moodboard layouts before the board is touched: parse with its checks in order (the first
// failure deciding), the geometry and colour helpers, the swatch text rewrite, the local asset
// rule, the invocation text behind the fingerprint, the worker region state and its helpers.

#include "moodboard_templates/layout.hpp"

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "moodboard_templates/items.hpp"
#include "moodboard_templates/region.hpp"

namespace zorv::moodboard_templates {
namespace {

using Json = nlohmann::json;

// Client errors come back as the status, a space and the text, which is why the expected strings
// below begin with 400 or 409. An error of another kind yields its bare message, so it cannot
// match one of those strings by accident.
std::string refusal_text(const AppError& e) {
  const auto* client = e.get<app_error::Client>();
  return client ? std::to_string(client->status) + " " + client->text : e.message();
}

// A small layout: a title, two photos, a swatch note, a plain note, a frame and one connection.
Json fixture_layout() {
  // The numbers in this layout decide the texts expected below: two photo slots give "2 image
  // slots", the single swatch role caps the palette at 1, and note-1 ends at 700 + 260 = 960,
  // leaving 40 units before the right edge. Changing a slot here means rechecking the rows that
  // edit it by id.
  const Json note_style = {{"role", "body"}, {"fontSize", 13}};
  return {{"surface", "board"},
          {"layoutVersion", 1},
          {"id", "t"},
          {"name", "Test Board"},
          {"width", 1000},
          {"height", 600},
          {"description", "ignored by the reader"},
          {"slots",
           {{{"id", "title"}, {"kind", "note"}, {"x", 40}, {"y", 30}, {"w", 900}, {"h", 44},
             {"z", 30}, {"text", "Test Board"}, {"presentation", {{"role", "title"}, {"fontSize", 28}}}},
            {{"id", "photo-1"}, {"kind", "photo"}, {"x", 40}, {"y", 100}, {"w", 300}, {"h", 200},
             {"z", 10}, {"text", "first"}, {"presentation", {{"role", "image"}, {"fit", "cover"}}}},
            {{"id", "photo-2"}, {"kind", "photo"}, {"x", 360}, {"y", 100}, {"w", 300}, {"h", 200},
             {"z", 11}, {"presentation", {{"role", "image"}}}},
            {{"id", "swatch-1"}, {"kind", "note"}, {"x", 40}, {"y", 400}, {"w", 120}, {"h", 90},
             {"z", 30}, {"text", "Sand\n#E4D8C4\nRGB 228,216,196"},
             {"presentation", {{"role", "swatch"}, {"fontSize", 11}, {"background", "#E4D8C4"}}}},
            {{"id", "note-1"}, {"kind", "note"}, {"x", 700}, {"y", 100}, {"w", 260}, {"h", 200},
             {"z", 30}, {"color", "blue"}, {"presentation", note_style}},
            {{"id", "frame-1"}, {"kind", "frame"}, {"x", 0}, {"y", 0}, {"w", 1000}, {"h", 600},
             {"z", 1}, {"presentation", {{"role", "frame"}, {"borderRadius", 12}}}}}},
          {"connections", {{{"from", "note-1"}, {"to", "photo-1"}}}}};
}

// itemIds is a required key, so it is present but empty. It is spelled Json::array() because empty
// braces would not build a JSON array.
Json fixture_args() { return {{"templateId", "tpl-moodboard-t"}, {"itemIds", Json::array()}}; }

// Each row edits a passing pair of arguments and layout, then expects success or one exact
// refusal. Rows holding two faults pin the order of the checks: an unknown key wins over a missing
// itemIds, and a bad label wins over a lone x.
TEST(MoodboardParse, ChecksInOrderAndTheFirstFailureDecides) {
  struct Case {
    const char* name;
    std::function<void(Json& args, Json& layout)> change;
    // The text is compared whole, status included, so rewording a message in parse must be matched
    // here.
    std::string error;  // empty: parse passes
  };
  // Three spaces plus 237 letters make exactly 240 bytes, so the leading spaces count towards the
  // limit and the label still passes. The 241-byte row covers the other side.
  const std::string label240 = "   " + std::string(237, 'l');
  // One slot more than the limit of 256. The row that must pass erases index 256, the last one,
  // and also empties the connections, since the fixture's connection would otherwise name slots
  // that these replace.
  Json many_slots = Json::array();
  for (int k = 0; k < 257; ++k) {
    // The ids differ and the rectangle is valid, so the count is the only thing wrong with the
    // slots. They all lie on the same spot, which parse accepts.
    many_slots.push_back({{"id", "s" + std::to_string(k)}, {"kind", "note"}, {"x", 0}, {"y", 0},
                          {"w", 10}, {"h", 10}, {"z", 0}});
  }
  // Returns a reference into the row's own layout, so an assignment through it changes what parse
  // will see. The explicit return type matters: without it the lambda would hand back a copy and
  // the edits would be lost.
  const auto slot = [](Json& layout, const char* id) -> Json& {
    for (Json& s : layout["slots"]) {
      if (s["id"] == id) return s;
    }
    // A mistyped slot id ends the test here instead of leaving the layout unchanged, which would
    // make a row that expects success pass for nothing.
    throw std::logic_error("no slot");
  };
  // Limits are tested from both sides. For note-1 at x 700 in a layout 1000 wide, w 300.005 ends
  // at 1000.005 and passes, while 300.02 ends at 1000.02 and is refused, so the edge has a small
  // tolerance. Renaming note-1 to photo-1 also leaves the connection without its start, yet the
  // duplicate slot is reported because slots are checked before connections.
  const std::vector<Case> cases = {
      {"the fixture", [](Json&, Json&) {}, ""},
      {"not an object", [](Json& a, Json&) { a = Json::array(); },
       "400 Moodboard arguments must be an object."},
      {"unknown keys in sorted order", [](Json& a, Json&) { a["zeta"] = 1; a["limit"] = 2; },
       "400 Unknown native moodboard argument: limit"},
      {"project keys pass", [](Json& a, Json&) { a["projectId"] = "p"; a["project_id"] = 5; }, ""},
      {"unknown key before a missing itemIds", [](Json& a, Json&) { a.erase("itemIds"); a["limit"] = 1; },
       "400 Unknown native moodboard argument: limit"},
      {"itemIds missing", [](Json& a, Json&) { a.erase("itemIds"); },
       "400 Invalid moodboard arguments (explicit itemIds required): missing field `itemIds`"},
      {"textBySlot null", [](Json& a, Json&) { a["textBySlot"] = nullptr; },
       "400 Invalid moodboard arguments (explicit itemIds required): invalid type: null, expected a map"},
      {"bare layout id", [](Json& a, Json&) { a["templateId"] = "t"; }, ""},
      {"untrimmed id", [](Json& a, Json&) { a["templateId"] = " t"; },
       "400 templateId must name a built-in native Board template with layoutVersion 1."},
      {"prefix alone", [](Json& a, Json&) { a["templateId"] = "tpl-moodboard-"; },
       "400 templateId must name a built-in native Board template with layoutVersion 1."},
      {"payload without slots", [](Json&, Json& l) { l.erase("slots"); },
       "400 Invalid native moodboard catalog payload: missing field `slots`"},
      {"layoutVersion 2", [](Json&, Json& l) { l["layoutVersion"] = 2; },
       "400 templateId must name a built-in native Board template with layoutVersion 1."},
      {"instanceId with a space", [](Json& a, Json&) { a["instanceId"] = "a b"; },
       "400 instanceId must be 1..100 ASCII letters, digits, dots, underscores or hyphens."},
      {"null instanceId is absent", [](Json& a, Json&) { a["instanceId"] = nullptr; }, ""},
      {"label of 240 bytes with leading spaces", [&](Json& a, Json&) { a["label"] = label240; }, ""},
      {"label of 241 bytes", [](Json& a, Json&) { a["label"] = std::string(241, 'l'); },
       "400 label must contain 1..240 bytes of plain text."},
      {"white-space label", [](Json& a, Json&) { a["label"] = " \t "; },
       "400 label must contain 1..240 bytes of plain text."},
      {"label before placement", [](Json& a, Json&) { a["label"] = ""; a["x"] = 1; },
       "400 label must contain 1..240 bytes of plain text."},
      {"x alone", [](Json& a, Json&) { a["x"] = 1; },
       "400 Supply both x and y, or omit both for automatic placement."},
      {"x 50000", [](Json& a, Json&) { a["x"] = 50000; a["y"] = -50000; }, ""},
      {"x 50000.5", [](Json& a, Json&) { a["x"] = 50000.5; a["y"] = 0; },
       "400 Placement coordinates must be finite and within Board bounds."},
      {"no slots", [](Json&, Json& l) { l["slots"] = Json::array(); },
       "400 Invalid native moodboard dimensions or slot count."},
      {"257 slots", [&](Json&, Json& l) { l["slots"] = many_slots; },
       "400 Invalid native moodboard dimensions or slot count."},
      {"256 slots", [&](Json&, Json& l) { l["slots"] = many_slots; l["slots"].erase(256); l["connections"] = Json::array(); }, ""},
      {"layout 9 wide", [](Json&, Json& l) { l["width"] = 9; },
       "400 Invalid native moodboard dimensions or slot count."},
      {"slot z -1", [&](Json&, Json& l) { slot(l, "note-1")["z"] = -1; },
       "400 Invalid or duplicate native moodboard slot: note-1"},
      {"slot z 100000", [&](Json&, Json& l) { slot(l, "note-1")["z"] = 100000; }, ""},
      {"slot z 100001", [&](Json&, Json& l) { slot(l, "note-1")["z"] = 100001; },
       "400 Invalid or duplicate native moodboard slot: note-1"},
      {"0.005 past the right edge", [&](Json&, Json& l) { slot(l, "note-1")["w"] = 300.005; }, ""},
      {"0.02 past the right edge", [&](Json&, Json& l) { slot(l, "note-1")["w"] = 300.02; },
       "400 Invalid or duplicate native moodboard slot: note-1"},
      {"repeated slot id", [&](Json&, Json& l) { slot(l, "note-1")["id"] = "photo-1"; },
       "400 Invalid or duplicate native moodboard slot: photo-1"},
      {"slot kind video", [&](Json&, Json& l) { slot(l, "note-1")["kind"] = "video"; },
       "400 Invalid or duplicate native moodboard slot: note-1"},
      {"slot font size 4", [&](Json&, Json& l) { slot(l, "note-1")["presentation"]["fontSize"] = 4; },
       "400 presentation.fontSize must be finite and in 8..=160"},
      {"slot with a connector end", [&](Json&, Json& l) { slot(l, "note-1")["presentation"]["connectorTo"] = "x"; },
       "400 Catalog connectors must use connections with local slot IDs."},
      {"slot text over 20000 bytes", [&](Json&, Json& l) { slot(l, "note-1")["text"] = std::string(20001, 't'); },
       "400 Catalog text exceeds the native moodboard limit."},
      {"slot colour red", [&](Json&, Json& l) { slot(l, "note-1")["color"] = "red"; },
       "400 Invalid catalog slot color."},
      {"slot colour in hex", [&](Json&, Json& l) { slot(l, "note-1")["color"] = "#a0B1c2"; }, ""},
      {"connection to itself", [](Json&, Json& l) { l["connections"][0]["to"] = "note-1"; },
       "400 Native moodboard connection endpoints must name distinct existing slots."},
      {"connection to nothing", [](Json&, Json& l) { l["connections"][0]["to"] = "gone"; },
       "400 Native moodboard connection endpoints must name distinct existing slots."},
      {"three photos for two slots", [](Json& a, Json&) { a["itemIds"] = {"a", "b", "c"}; },
       "400 This template has 2 image slots; received 3 references. Select at most 2 photos."},
      {"a repeated photo id", [](Json& a, Json&) { a["itemIds"] = {"a", "a"}; },
       "400 itemIds must contain unique, nonempty existing photo IDs."},
      {"an empty photo id", [](Json& a, Json&) { a["itemIds"] = {""}; },
       "400 itemIds must contain unique, nonempty existing photo IDs."},
      {"257 text overrides", [](Json& a, Json&) {
         // None of these 257 keys names a slot, so the expected text also shows that the number of
         // overrides is checked before their names. The first write through operator[] creates the
         // textBySlot object.
         for (int k = 0; k < 257; ++k) a["textBySlot"]["k" + std::to_string(k)] = "t";
       }, "400 Too many textBySlot overrides."},
      {"text for an unknown slot", [](Json& a, Json&) { a["textBySlot"] = {{"zz", "t"}, {"aa", "t"}}; },
       "400 Unknown textBySlot slot: aa"},
      {"text for a photo slot", [](Json& a, Json&) { a["textBySlot"] = {{"photo-1", "t"}}; },
       "400 textBySlot accepts only editable note slots, at most 20000 bytes each."},
      {"text for a swatch note", [](Json& a, Json&) { a["textBySlot"] = {{"swatch-1", "t"}}; }, ""},
      {"palette in lower case", [](Json& a, Json&) { a["palette"] = {"#abcdef"}; }, ""},
      {"palette of three digits", [](Json& a, Json&) { a["palette"] = {"#abc"}; },
       "400 palette accepts at most 1 literal #RRGGBB colors."},
      {"palette without #", [](Json& a, Json&) { a["palette"] = {"ABCDEF"}; },
       "400 palette accepts at most 1 literal #RRGGBB colors."},
      {"palette longer than the swatches", [](Json& a, Json&) { a["palette"] = {"#000000", "#FFFFFF"}; },
       "400 palette accepts at most 1 literal #RRGGBB colors."},
      {"palette on a layout without swatches",
       [&](Json& a, Json& l) { a["palette"] = {"#000000"}; slot(l, "swatch-1")["presentation"]["role"] = "body"; },
       "400 palette accepts at most 0 literal #RRGGBB colors."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row keep one row's edits from reaching the next.
    Json args = fixture_args();
    Json layout = fixture_layout();
    c.change(args, layout);
    const auto parsed = parse(args, layout);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(parsed) << refusal_text(parsed.error());
    } else {
      // This has to be an ASSERT because the next line reads error(), which exists only on a
      // failure. It also ends the whole test, so the rows after it do not run.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(refusal_text(parsed.error()), c.error);
    }
  }
}

// The fixture asks for "tpl-moodboard-t" and the request keeps "t", the same form a caller gets by
// passing the bare id. The label was only measured, not trimmed: its two leading spaces and one
// trailing space survive.
TEST(MoodboardParse, KeepsTheLabelVerbatimAndTheBareLayoutId) {
  Json args = fixture_args();
  args["label"] = "  Spring ";
  const auto parsed = parse(args, fixture_layout());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->request.templateId, "t");
  EXPECT_EQ(parsed->request.label, "  Spring ");
  EXPECT_EQ(parsed->layout.slots.size(), 6u);
  // Connection order is from, then to, as in the JSON.
  EXPECT_EQ(parsed->layout.connections, (std::vector<Connection>{{"note-1", "photo-1"}}));
}

// Rectangles must stay within -50000..50000 on both axes with sides of 10..10000. So x 49990 with
// width 10 ends exactly on 50000 and passes, while 49991 ends on 50001 and fails.
TEST(MoodboardRules, RectanglesIdentifiersAndInk) {
  EXPECT_TRUE(valid_rect(-50000, -50000, 10, 10000));
  EXPECT_TRUE(valid_rect(49990, 40000, 10, 10000));
  EXPECT_FALSE(valid_rect(49991, 0, 10, 10));
  EXPECT_FALSE(valid_rect(0, 0, 9.99F, 10));
  EXPECT_FALSE(valid_rect(0, 0, 10, 10000.5F));
  // Every ordered comparison with NaN is false, so a check written only as "refuse if below or
  // above" would let it through. This line guards against such a rewrite.
  EXPECT_FALSE(valid_rect(std::numeric_limits<float>::quiet_NaN(), 0, 10, 10));
  EXPECT_TRUE(identifier("a.b_c-9"));
  EXPECT_TRUE(identifier(std::string(100, 'a')));
  EXPECT_FALSE(identifier(std::string(101, 'a')));
  EXPECT_FALSE(identifier(""));
  // Length alone is not enough: the colon lies outside the letters, digits, dots, underscores and
  // hyphens allowed.
  EXPECT_FALSE(identifier("a:b"));
  // Relative luminance 0.1812 and 0.1779 on either side of 0.179.
  EXPECT_EQ(palette_ink("#767676"), "#191919");
  EXPECT_EQ(palette_ink("#757575"), "#FFFFFF");
  // The two extremes, luminance 1 and 0, give dark ink on white and white ink on black. Lower-case
  // hex digits are read as well.
  EXPECT_EQ(palette_ink("#ffffff"), "#191919");
  EXPECT_EQ(palette_ink("#000000"), "#FFFFFF");
}

// A line holding a full hex colour, with or without the HEX prefix, gets the new colour, and an
// RGB line gets its decimal form: #102030 becomes 16, 32, 48. Carriage returns and the final line
// break are dropped, but the blank line in the middle stays. "#12" and "RGBA 1" only resemble
// colour lines and are left alone.
TEST(MoodboardRules, PaletteCopyRewritesColourLines) {
  struct Case {
    const char* text;
    const char* copy;
  };
  const std::vector<Case> cases = {
      {"Foundation\r\n#C8BEB0\r\nRGB 200,190,176\r\n", "Foundation\n#102030\nRGB 16, 32, 48"},
      {"Foundation\n#c8beb0\nRGB 200,190,176", "Foundation\n#102030\nRGB 16, 32, 48"},
      {"HEX #FFFFFF\nab\n#12\n\nRGBA 1", "HEX #102030\nab\n#12\n\nRGBA 1"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(palette_copy(c.text, "#102030"), c.copy) << c.text;
}

// Both slash styles may separate folders, but not start the path. Empty, "." and ".." segments are
// refused, as is a colon, which covers URLs and drive letters. Non-ASCII names pass unless they
// hold a control character: the bytes C2 85 are the UTF-8 form of U+0085.
TEST(MoodboardRules, LocalAssetReferences) {
  for (const char* ok : {"a.gif", "folder/a.gif", "folder\\a.gif", "é.png"}) {
    EXPECT_TRUE(local_asset_reference(ok)) << ok;
  }
  for (const char* refused : {"", "/abs/a.gif", "\\a.gif", "https://x/a.gif", "C:a.gif", "a//b.gif",
                              "a/./b.gif", "a/../b.gif", "a/", "a\tb.gif", "a\x7f.gif", "a\xc2\x85.gif"}) {
    EXPECT_FALSE(local_asset_reference(refused)) << refused;
  }
}

// The exact text matters because the fingerprint rests on it: a change in key order, spacing or
// number format would change the fingerprint of an unchanged request.
TEST(MoodboardIdentity, InvocationTextIsSortedCompactAndWidened) {
  // The overrides are given as b, then a, to show that the output is sorted. 0.1F has no exact
  // binary form, so widening it to double prints 0.10000000149011612.
  Request request{.templateId = "t", .itemIds = {"p2"}, .textBySlot = {{"b", "B"}, {"a", "A"}},
                  .x = 0.1F, .y = 40, .instanceId = "kept-out"};
  Layout layout{.surface = "board", .layoutVersion = 1, .id = "t", .name = "N", .width = 40,
                .height = 10.5F,
                .slots = {{.id = "s", .kind = "note", .x = 0, .y = 0, .w = 10, .h = 10, .z = 3,
                           .presentation = {.fontSize = 13, .fontWeight = 600}}}};
  // An absent label, colour or text is written as null, whereas unset presentation fields are left
  // out altogether. Float fields keep a fraction, as in 10.0, while z and layoutVersion print as
  // integers.
  EXPECT_EQ(invocation_text(request, layout),
            R"({"layout":{"connections":[],"height":10.5,"id":"t","layoutVersion":1,"name":"N",)"
            R"("slots":[{"color":null,"h":10.0,"id":"s","kind":"note","presentation":{"fontSize":13.0,)"
            R"("fontWeight":600},"text":null,"w":10.0,"x":0.0,"y":0.0,"z":3}],"surface":"board",)"
            R"("width":40.0},"request":{"itemIds":["p2"],"label":null,"palette":[],"templateId":"t",)"
            R"("textBySlot":{"a":"A","b":"B"},"x":0.10000000149011612,"y":40.0}})");
  // The group id comes from the "i1" passed here and not from the request's own "kept-out". The
  // template tag puts back the prefix that parse strips.
  const Identity id = make_identity(request, layout, "i1");
  EXPECT_EQ(id.group_id, "moodboard-i1");
  EXPECT_EQ(id.template_tag, "tpl-moodboard-t");
  EXPECT_EQ(id.instance_tag, "instance-" + id.fingerprint);
  EXPECT_EQ(id.fingerprint.size(), 64u);
  // The group's id comes first, followed by one id per slot, built from the group id, "-slot-" and
  // the slot's id.
  EXPECT_EQ(id.expected_ids(), (std::vector<std::string>{"moodboard-i1", "moodboard-i1-slot-s"}));

  // The instance id and the keys the readers skip take no part; the label does.
  Json args = fixture_args();
  args["instanceId"] = "one";
  args["projectId"] = "p1";
  const auto first = parse(args, fixture_layout());
  args["instanceId"] = "two";
  args.erase("projectId");
  args["fileId"] = "other";
  Json richer = fixture_layout();
  // The layout reader skips keys it does not know, at the top level and inside a slot, so these
  // additions must leave the text unchanged.
  richer["tags"] = {"extra"};
  richer["slots"][0]["note"] = "skipped";
  const auto second = parse(args, richer);
  // args still carries the second instance id and fileId, which were just shown to have no effect,
  // so the label is what sets the third text apart.
  args["label"] = "Other";
  const auto third = parse(args, fixture_layout());
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(invocation_text(first->request, first->layout),
            invocation_text(second->request, second->layout));
  EXPECT_NE(invocation_text(first->request, first->layout),
            invocation_text(third->request, third->layout));
}

// The inner area leaves 20 units at the left, right and bottom and 52 at the top: 1000 by 600
// gives 960 by 528. Each inner side must be at least 10, so 50 by 82 is the smallest region that
// fits, while a height of 81 leaves only 9.
TEST(MoodboardRegion, InnerAreaBoundsAndTheThreadState) {
  struct Case {
    WorkerRegion region;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {WorkerRegion::not_worker(), "none"},
      {WorkerRegion::region({0, 0, 1000, 600}), "20,52,960,528"},
      {WorkerRegion::region({0, 0, 50, 82}), "20,52,10,10"},
      {WorkerRegion::region({0, 0, 40, 600}),
       "400 Worker Board region is invalid or too small for a moodboard."},
      {WorkerRegion::region({0, 0, 1000, 81}),
       "400 Worker Board region is invalid or too small for a moodboard."},
      {WorkerRegion::without_region(),
       "400 Native moodboards require this worker's own Board region. Ask the Board agent to "
       "apply the template."},
  };
  for (const Case& c : cases) {
    const auto inner = worker_inner(c.region);
    // worker_inner has three outcomes: an error, success without a rectangle for a caller that is
    // not a worker, and success with one. The empty string marks the last case, which is filled in
    // below.
    std::string got = !inner ? refusal_text(inner.error()) : !*inner ? "none" : "";
    if (inner && *inner) {
      got = std::to_string(int((*inner)->x)) + "," + std::to_string(int((*inner)->y)) + "," +
            std::to_string(int((*inner)->w)) + "," + std::to_string(int((*inner)->h));
    }
    EXPECT_EQ(got, c.outcome) << c.outcome;
  }

  const types::BoardItem a{.id = "a", .kind = "note", .x = -10, .y = 5, .w = 20, .h = 20};
  const types::BoardItem b{.id = "b", .kind = "note", .x = 100, .y = -30, .w = 50, .h = 10};
  const types::BoardItem* both[] = {&a, &b};
  // The first item spans x -10..10 and y 5..25, the second x 100..150 and y -30..-20. Together
  // they span -10..150 and -30..25, hence width 160 and height 55.
  EXPECT_EQ(all_bounds(both), (Bounds{-10, -30, 160, 55}));
  EXPECT_EQ(refusal_text(all_bounds({}).error()),
            "409 Moodboard instance geometry is invalid; insert a new instance.");

  // Outside any with_worker_region call the state is "not a worker", which the last line of the
  // test relies on as well.
  EXPECT_EQ(current_worker_region(), WorkerRegion::not_worker());
  const WorkerRegion outer = WorkerRegion::region({1, 2, 300, 400});
  // with_worker_region sets the region for the length of the callback and passes on its result.
  // The inner call replaces the region for its own callback only. The read after it must give the
  // outer region again, so the previous value is restored, not simply cleared.
  const WorkerRegion seen = with_worker_region(outer, [] {
    EXPECT_EQ(with_worker_region(WorkerRegion::without_region(), current_worker_region),
              WorkerRegion::without_region());
    return current_worker_region();
  });
  EXPECT_EQ(seen, outer);
  // The exception must reach the caller, and the region must be put back on that path too.
  // Otherwise later work on the same thread would run with a stale region, which the final check
  // would show.
  EXPECT_THROW(with_worker_region(outer, [] { throw std::runtime_error("failed call"); }),
               std::runtime_error);
  EXPECT_EQ(current_worker_region(), WorkerRegion::not_worker());
}

}  // namespace
}  // namespace zorv::moodboard_templates
