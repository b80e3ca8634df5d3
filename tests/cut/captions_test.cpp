// Caption cues: times, cleaning, fitting, the ASS script, and caption plans from SRT, WebVTT and
// clip names.

#include "cut/captions.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::cut {
namespace {

// Table-driven checks that follow a caption from raw text to burned output: time strings become
// seconds, markup is stripped, cues are clamped to the cut, and cues are written as an ASS script.
// The last test runs plan_captions, which turns either a caption file or the clip names into cues
// plus a note for the user, or refuses with a message. Expected strings are compared whole in most
// places, so changing a message, a style value or a rounding rule means changing the tables here.
TEST(CaptionTimes, ParseTable) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // Hours are optional, but a fraction of one to three digits is required, after a comma or a dot.
  // The leading field may be one digit, as in 5:07.1, which is 5 * 60 + 7.1 = 307.1, while later
  // fields need two. Outer spaces are tolerated; a third hour digit or trailing letters make the
  // whole time unreadable.
  const std::vector<Case> cases = {
      {"00:00:01,5", 1.5},        {"00:00:02,05", 2.05},     {"00:00:03,456", 3.456},
      {"00:01.000", 1.0},         {"01:02,500", 62.5},       {" 1:00:00.250 ", 3600.25},
      {"5:07.1", 307.1},          {"00:00:01,5000", std::nullopt}, {"100:00:00,000", std::nullopt},
      {"62.5", std::nullopt},     {"00:00:05", std::nullopt}, {"", std::nullopt},
      {"00:0:01,000", std::nullopt}, {"000:01,000", std::nullopt}, {"00:00:01,", std::nullopt},
      {"00:00:01,5a", std::nullopt}, {"1:2:3:4,000", std::nullopt}, {"aa:bb,000", std::nullopt},
      {"00:00:01.5,000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_caption_time(c.text);
    // Comparing presence first, and stopping on a mismatch, means the next line dereferences both
    // optionals only when both hold a value.
    ASSERT_EQ(t.has_value(), c.seconds.has_value());
    if (t) EXPECT_NEAR(*t, *c.seconds, 1e-9);
  }
  // The digit count sets the scale, so 5 means half a second and not 5 milliseconds. Equality is
  // exact here, so a result that is off by one rounding step would fail.
  EXPECT_EQ(ms_frac("5"), 0.5);
  EXPECT_EQ(ms_frac("45"), 0.45);
  EXPECT_EQ(ms_frac("456"), 0.456);
  EXPECT_FALSE(ms_frac("4567"));
  EXPECT_FALSE(ms_frac(""));
  EXPECT_FALSE(ms_frac("4 "));
}

TEST(CaptionText, Cleaning) {
  struct Case {
    const char* raw;
    const char* clean;
  };
  // Braces go only when a backslash follows the opening one, and an unclosed override swallows the
  // rest of the text. Stray angle brackets are dropped but the spaces around them stay. In the
  // nested row, removing the inner b tag leaves an i tag that has to go as well. Blank lines
  // vanish and each remaining line is trimmed.
  const std::vector<Case> cases = {
      {"<i>Hello</i> {\\an8}world", "Hello world"},
      {"a < b", "a  b"},
      {"{not a tag}", "{not a tag}"},
      {"x{\\b1 bold", "x"},
      {"<<b>i>nested</i>", "nested"},
      {"one > two", "one  two"},
      {"\xEF\xBB\xBF  line one \n\n  <font color=\"red\">two</font>\r\n", "line one\ntwo"},
      {"<b></b>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(clean_caption_text(c.raw), c.clean);
  }
  // The backslash put before a brace must not be doubled in turn, so a source backslash becomes
  // two while a brace gains just one.
  EXPECT_EQ(escape_ass_text("a\\b {c}\nd"), "a\\\\b \\{c}\\Nd");
}

TEST(CaptionCues, ClampingKeepsOrderAndTrims) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With a limit of 10, a is trimmed at its end, b starts at the limit and is dropped, c and d
  // have a negative and a NaN start that become 0, and e ends before it starts. The survivors keep
  // input order and are not sorted by start.
  const std::vector<CaptionCue> cues = {{"a", 8, 12}, {"b", 10, 11}, {"c", -1, 2}, {"d", nan, 3}, {"e", 5, 4}, {"f", 1, 9}};
  EXPECT_EQ(clamp_cues(cues, 10),
            (std::vector<CaptionCue>{{"a", 8, 10}, {"c", 0, 2}, {"d", 0, 3}, {"f", 1, 9}}));
  // A NaN length means no upper limit, so the end at 12 survives.
  EXPECT_EQ(clamp_cues({{"a", 8, 12}}, nan), (std::vector<CaptionCue>{{"a", 8, 12}}));
}

TEST(CaptionScript, StyleValuesAndDialogue) {
  struct Case {
    std::uint32_t w, h;
    std::string play, style;
  };
  // Sizes scale with the frame: at 1920x1080 the font is 5% of the height (54), the side margins
  // 4% of the width (76.8, rounded to 77) and the bottom margin 6% of the height (64.8, rounded to
  // 65). The 1x1 row shows the floors, and odd dimensions round down to even ones.
  const std::vector<Case> cases = {
      {1920, 1080, "PlayResX: 1920\nPlayResY: 1080", "54,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,3,0,2,77,77,65,1"},
      {1280, 720, "PlayResX: 1280\nPlayResY: 720", "36,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,2,0,2,51,51,43,1"},
      {1, 1, "PlayResX: 2\nPlayResY: 2", "16,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,2,0,2,16,16,12,1"},
      {3840, 2160, "PlayResX: 3840\nPlayResY: 2160", "108,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,6,0,2,154,154,130,1"},
      {1921, 1081, "PlayResX: 1920\nPlayResY: 1080", "54,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.play);
    const std::string ass = format_ass({}, c.w, c.h);
    EXPECT_NE(ass.find("\n" + c.play + "\n"), std::string::npos) << ass;
    // This is a prefix match, which lets the 1921x1081 row check the font size alone.
    EXPECT_NE(ass.find("\nStyle: Default,Inter," + c.style), std::string::npos) << ass;
  }
  // 3725.456 seconds rounds to 1:02:05.46 in centiseconds. The second cue ends before it starts
  // and is still written, because format_ass leaves dropping such cues to clamp_cues.
  const std::string ass = format_ass({{"Hello\nworld", 1.5, 3.25}, {"{x}", 3725.5, 3.456 + 3722}}, 1920, 1080);
  EXPECT_EQ(ass,
            "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\nWrapStyle: 0\n"
            "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
            "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
            "Alignment, MarginL, MarginR, MarginV, Encoding\n"
            "Style: Default,Inter,54,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,3,0,2,77,"
            "77,65,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
            "Dialogue: 0,0:00:01.50,0:00:03.25,Default,,0,0,0,,Hello\\Nworld\n"
            "Dialogue: 0,1:02:05.50,1:02:05.46,Default,,0,0,0,,\\{x}\n");
}

CutClip clip(std::string asset, double d) { return CutClip{"n", std::move(asset), "/x", 0, d, false}; }

TEST(CaptionPlans, FromFilesAndClipNames) {
  const std::string srt = "1\n00:00:01,000 --> 00:00:04,000\n<i>Hello</i>\n\n2\n00:00:05,000 --> 00:00:12,000\nworld\n";
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : srt) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Only the intro cue should survive. The NOTE block is skipped although it holds a valid timing
  // line, settings after the end time are ignored, and a cue whose text cleans to nothing is
  // dropped. The last block opens with the arrow and is passed over, unlike the SRT row with no
  // start time, which is refused.
  const std::string vtt =
      "WEBVTT\n\nNOTE a note\n00:00.000 --> 00:09.000\nnot a cue\n\nSTYLE\n::cue { color: red }\n\nREGION\nid:r\n\n"
      "intro\n00:01.000 --> 00:04.000 align:start position:10%\nFirst\nline two\n\n"
      "no timing here\n\n00:05.000 --> 00:06.000\n<b></b>\n\n"
      "--> 00:07.000\nnot timing\n";
  const std::vector<CutClip> clips = {clip("a.mov", 6), clip("b.mov", 4)};
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> extra;
    double length;
    std::vector<CaptionCue> cues;
    std::string note;  // or the refusal
    bool ok = true;
  };
  // The WebVTT text is also passed under the name cap.srt, so the format has to come from the
  // content. In the last row the cue starts exactly at the length of 10, which leaves nothing to
  // burn and is refused.
  const std::vector<Case> cases = {
      {"SRT, clamped", srt, {}, 10, {{"Hello", 1, 4}, {"world", 5, 10}}, "Burned captions from cap.srt."},
      {"CRLF with a BOM", crlf, {}, 10, {{"Hello", 1, 4}, {"world", 5, 10}}, "Burned captions from cap.srt."},
      {"WebVTT, extras", vtt, {"a", "b", "c"}, 10, {{"First\nline two", 1, 4}},
       "Burned captions from cap.srt. Extra captions not burned: a, b, c."},
      {"empty", " \xEF\xBB\xBF\r\n ", {}, 10, {},
       "cap.srt is empty, so there is nothing to burn. Drop a caption file with cues, or leave it off this Look "
       "to burn clip names from the cut.",
       false},
      {"no cues", "just words\n\nmore words", {}, 10, {},
       "cap.srt is not a caption file (no timed cues). Zorv will not invent the words. Drop an .srt or .vtt, or "
       "leave it off this Look to burn clip names from the cut.",
       false},
      {"an unreadable time refuses the whole file", srt + "\n3\n00:00:01,5000 --> 00:00:02,000\nx\n", {}, 10, {},
       "cap.srt has a cue whose times cannot be read. Fix that cue rather than guessing a burn.", false},
      {"no start time", srt + "\n3\n --> 00:00:02,000\nx\n", {}, 10, {},
       "cap.srt has a cue whose times cannot be read. Fix that cue rather than guessing a burn.", false},
      {"nothing fits", "00:00:10,000 --> 00:00:12,000\nlate\n", {}, 10, {},
       "cap.srt has no captions that fit this cut.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_captions(clips, CaptionSource{"cap", "cap.srt", c.text}, c.extra, c.length);
    if (!c.ok) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.note);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->cues, c.cues);
    EXPECT_EQ(plan->note, c.note);
    EXPECT_EQ(plan->file, "cap.srt");
    EXPECT_FALSE(plan->from_clip_names);
    EXPECT_EQ(plan->extra_captions, c.extra);
  }

  const std::string names_note =
      "No caption file in this Look; burned clip names from the cut (the same record track as the EDL). Drop an "
      ".srt or .vtt for the words.";
  // A blank name yields no cue but still takes up its time: A runs 0 to 2, the blank clip 2 to 5,
  // so C starts at 5.
  auto names = plan_captions({clip(" A ", 2), clip("  ", 3), clip("C", 4)}, std::nullopt, {}, 9);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->cues, (std::vector<CaptionCue>{{"A", 0, 2}, {"C", 5, 9}}));
  EXPECT_TRUE(names->from_clip_names);
  EXPECT_FALSE(names->file);
  EXPECT_EQ(names->note, names_note);
  // Up to three extras are listed by name and the rest are only counted, yet extra_captions keeps
  // them all.
  for (const auto& [extra, tail] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"a", "b", "c"}, " Extra captions not burned: a, b, c."},
           {{"a", "b", "c", "d"}, " Extra captions not burned: a, b, c and 1 more."},
           {{"a", "b", "c", "d", "e"}, " Extra captions not burned: a, b, c and 2 more."}}) {
    auto p = plan_captions({clip("A", 2)}, std::nullopt, extra, 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->note, names_note + tail);
    EXPECT_EQ(p->extra_captions, extra);
  }
  // B would run from 2 to 4, and the length of 3 trims its end.
  auto cut_short = plan_captions({clip("A", 2), clip("B", 2)}, std::nullopt, {}, 3);
  ASSERT_TRUE(cut_short);
  EXPECT_EQ(cut_short->cues, (std::vector<CaptionCue>{{"A", 0, 2}, {"B", 2, 3}}));
  auto none = plan_captions({clip(" ", 2)}, std::nullopt, {}, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No caption file in this Look and no clip names to burn. Drop an .srt or .vtt onto the Look.");
}

}  // namespace
}  // namespace zorv::cut
