// Render options, shapes, cloud prompts, tokens, reference choice and workflow files, as tables.
#include "imagegen/render_opts.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imagegen/engines.hpp"
#include "support/deep_json.hpp"
#include "support/temp_root.hpp"
#include "types/rows.hpp"
#include "types/settings.hpp"

namespace zorv::imagegen {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// An overload resolution rule matters here: for an optional string this plain function wins over
// the template below. An empty string prints as nothing while a missing one prints as "-", so the
// tables can tell quality "" (a leading blank in the line) from no quality at all.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
template <class T> std::string opt(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "-";
}

// Every field of the options on one line, so a table row names the whole expected record:
// "quality WxH aspect bBATCH sSEED STEPS/CFG sampler|scheduler", "-" for none.
std::string show(const comfy::RenderOpts& o) {
  // A whole cfg prints without a fraction and the sampler goes in unquoted, so 12.0f shows as "12"
  // and blanks around a sampler name stay visible in the expected text.
  return fmt::format("{} {}x{} {} b{} s{} {}/{} {}|{}", opt(o.quality), opt(o.width),
                     opt(o.height), opt(o.aspect), o.batch, opt(o.seed), o.steps, o.cfg, o.sampler,
                     o.scheduler);
}

// A usable param wins over the setting, and the setting over the built-in default. For steps and
// cfg that last default hangs on the quality: fast gives 14/5.5, high 7.5 for cfg, balanced 25/7.
// A name that is not known, such as "High" with a capital, is kept as given but takes the balanced
// numbers.
TEST(OptsFromParams, ParamsSettingsAndDefaults) {
  // The odd blanks are deliberate input: the sampler comes back with its blanks, hence the double
  // space in the expected lines, while a scheduler of nothing but blanks counts as unset and gives
  // "normal".
  types::Settings with;  // settings that give every fall-back
  with.render_quality = "fast";
  with.render_width = 640;
  with.render_height = 480;
  with.render_aspect = "4:3";
  with.render_seed = 7;
  with.render_steps = 30;
  with.render_cfg = types::FiniteF32(12.0f);
  with.render_sampler = " dpmpp_2m ";
  with.render_scheduler = "   ";
  struct Case {
    const char* params;
    bool settings;
    const char* want;
  };
  // Whole numbers are cut to 32 bits before they are clamped. Batch 4294967299 is 2^32 + 3, so it
  // becomes 3; clamping first would have given 4. Steps 4294967306 is 2^32 + 10 and becomes 10,
  // not the upper limit of 150. A value of the wrong type, such as steps 20.0 or cfg "9", is
  // skipped and the setting counts. A sampler or scheduler in the params has no effect.
  const Case cases[] = {
      {"{}", false, "balanced -x- - b1 s- 25/7 euler|normal"},
      {R"({"quality":"fast"})", false, "fast -x- - b1 s- 14/5.5 euler|normal"},
      {R"({"quality":"high","steps":0})", false, "high -x- - b1 s- 1/7.5 euler|normal"},
      {R"({"quality":"High"})", false, "High -x- - b1 s- 25/7 euler|normal"},
      {R"({"quality":""})", true, " 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      {R"({"quality":3})", true, "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      {"{}", true, "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      {"[1,2]", true, "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      {"null", false, "balanced -x- - b1 s- 25/7 euler|normal"},
      // batch: no settings value, 1..4, integers only, low 32 bits
      {R"({"batch":0})", false, "balanced -x- - b1 s- 25/7 euler|normal"},
      {R"({"batch":9})", false, "balanced -x- - b4 s- 25/7 euler|normal"},
      {R"({"batch":2.0})", false, "balanced -x- - b1 s- 25/7 euler|normal"},
      {R"({"batch":-1})", false, "balanced -x- - b1 s- 25/7 euler|normal"},
      {R"({"batch":4294967299})", false, "balanced -x- - b3 s- 25/7 euler|normal"},
      // steps and cfg
      {R"({"steps":500,"cfg":-3})", false, "balanced -x- - b1 s- 150/0 euler|normal"},
      {R"({"steps":4294967306,"cfg":45.5})", false, "balanced -x- - b1 s- 10/30 euler|normal"},
      {R"({"steps":20.0,"cfg":"9"})", true, "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      {R"({"steps":-1,"cfg":6.25})", false, "balanced -x- - b1 s- 25/6.25 euler|normal"},
      {R"({"cfg":1e300})", false, "balanced -x- - b1 s- 25/30 euler|normal"},
      {R"({"cfg":-1e300})", false, "balanced -x- - b1 s- 25/0 euler|normal"},
      // width, height: non-negative integers cut to 32 bits; fractions, exponents and signs
      // fall through
      {R"({"width":1024,"height":768})", false, "balanced 1024x768 - b1 s- 25/7 euler|normal"},
      {R"({"width":1024.0,"height":-1})", true, "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      {R"({"width":1e3,"height":"768"})", false, "balanced -x- - b1 s- 25/7 euler|normal"},
      {R"({"width":4294967297,"height":0})", false, "balanced 1x0 - b1 s- 25/7 euler|normal"},
      // aspect: "auto" and "" are none, also over a setting; another type falls through
      {R"({"aspect":"auto"})", true, "fast 640x480 - b1 s7 30/12  dpmpp_2m |normal"},
      {R"({"aspect":""})", true, "fast 640x480 - b1 s7 30/12  dpmpp_2m |normal"},
      {R"({"aspect":"Auto"})", false, "balanced -x- Auto b1 s- 25/7 euler|normal"},
      {R"({"aspect":16})", true, "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      // seed: all 64 bits; negative or fractional falls through
      {R"({"seed":18446744073709551615})", false,
       "balanced -x- - b1 s18446744073709551615 25/7 euler|normal"},
      {R"({"seed":-1})", true, "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal"},
      {R"({"seed":1.5,"sampler":"x","scheduler":"y"})", false,
       "balanced -x- - b1 s- 25/7 euler|normal"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(opts_from_params(c.settings ? with : types::Settings{}, Json::parse(c.params))),
              c.want)
        << c.params << (c.settings ? " with settings" : "");
  // An empty aspect in the settings means none, just as it does in the params; without this an
  // empty string would pass for a real ratio.
  types::Settings empty_aspect;
  empty_aspect.render_aspect = "";
  EXPECT_EQ(opts_from_params(empty_aspect, Json::object()).aspect, std::nullopt);
}

// The same fall-back chain as for params, but fed from a look: its overrides, then the settings,
// then the defaults. Size, aspect and batch follow rules of their own, so each row is also run
// through opts_from_params to pin down where the two functions agree and where they part.
TEST(DirectionRenderOpts, OverridesSettingsAspectAndBatch) {
  types::Settings none;
  types::Settings with;  // every render setting
  with.render_quality = "fast";
  with.render_width = 640;
  with.render_height = 480;
  with.render_aspect = "4:3";
  with.render_seed = 7;
  with.render_steps = 30;
  with.render_cfg = types::FiniteF32(12.0f);
  with.render_sampler = " dpmpp_2m ";
  with.render_scheduler = "   ";
  // The blanks at both ends show that the negative prompt comes back untrimmed.
  with.render_negative = " no rain ";
  // With steps set and cfg left out, a "fast" override must give 30/5.5: the steps come from the
  // setting, not the 14 that belongs to fast, and the cfg still comes from the quality.
  types::Settings steps30;
  steps30.render_steps = 30;
  // Half a size: direction_render_opts drops it and reports no size, where opts_from_params would
  // keep the lone width.
  types::Settings width_only;
  width_only.render_width = 640;
  types::Settings wide;
  wide.render_aspect = "16:9";
  // As a setting, "auto" counts as none and lets the look's own aspect through. The look's own
  // "auto" is not interpreted and comes out as the word itself.
  types::Settings aspect_auto;
  aspect_auto.render_aspect = "auto";
  // Blanks and tabs alone count as no negative prompt, so the default one is expected.
  types::Settings blank_negative;
  blank_negative.render_negative = " \t ";
  const std::string def(kDefaultNegative);
  const std::string b1 = "balanced -x- - b1 s- ";
  const std::string all = "fast 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal";
  struct Case {
    const char* overrides;
    const types::Settings* settings;
    std::optional<std::string> aspect;  // the look's own
    std::optional<std::uint32_t> batch;
    std::string want;
    std::string negative;
    bool as_from_params;  // opts_from_params with the overrides (and batch) as its params agrees
  };
  // The rows marked false show the differences. Width 768 over the full settings gives 640x480
  // here, since an incomplete pair falls back as a whole, but 768x480 from the params. Batch 9
  // stays 9 here and is clamped to 4 there; batch 0 stays 0 here and becomes 1 there. The look's
  // own aspect is not an input of opts_from_params at all. Seed 1099511627776 is 2^40, which shows
  // that seeds are not cut to 32 bits as width 4294967301 is, which becomes 5.
  const Case cases[] = {
      {"null", &none, std::nullopt, std::nullopt, b1 + "25/7 euler|normal", def, true},
      {"[1,2]", &with, std::nullopt, std::nullopt, all, " no rain ", true},
      {"{}", &none, "4:5", std::nullopt, "balanced -x- 4:5 b1 s- 25/7 euler|normal", def, false},
      // quality, steps and cfg: the setting beats the quality's default
      {R"({"quality":"fast"})", &steps30, std::nullopt, std::nullopt,
       "fast -x- - b1 s- 30/5.5 euler|normal", def, true},
      {R"({"quality":""})", &with, std::nullopt, std::nullopt,
       " 640x480 4:3 b1 s7 30/12  dpmpp_2m |normal", " no rain ", true},
      {R"({"quality":5,"sampler":"x","scheduler":"y"})", &with, std::nullopt, std::nullopt, all,
       " no rain ", true},
      {R"({"steps":0})", &none, std::nullopt, std::nullopt, b1 + "1/7 euler|normal", def, true},
      {R"({"steps":500})", &none, std::nullopt, std::nullopt, b1 + "150/7 euler|normal", def,
       true},
      {R"({"steps":-3})", &steps30, std::nullopt, std::nullopt, b1 + "30/7 euler|normal", def,
       true},
      {R"({"steps":12.5})", &none, std::nullopt, std::nullopt, b1 + "25/7 euler|normal", def,
       true},
      {R"({"steps":4294967306})", &none, std::nullopt, std::nullopt, b1 + "10/7 euler|normal",
       def, true},
      {R"({"cfg":45})", &none, std::nullopt, std::nullopt, b1 + "25/30 euler|normal", def, true},
      {R"({"cfg":-1})", &none, std::nullopt, std::nullopt, b1 + "25/0 euler|normal", def, true},
      {R"({"cfg":6})", &with, std::nullopt, std::nullopt,
       "fast 640x480 4:3 b1 s7 30/6  dpmpp_2m |normal", " no rain ", true},
      // width and height only as a pair
      {R"({"width":768})", &with, std::nullopt, std::nullopt, all, " no rain ", false},
      {R"({"width":768})", &none, std::nullopt, std::nullopt, b1 + "25/7 euler|normal", def,
       false},
      {"{}", &width_only, std::nullopt, std::nullopt, b1 + "25/7 euler|normal", def, false},
      {R"({"width":768,"height":512})", &with, std::nullopt, std::nullopt,
       "fast 768x512 4:3 b1 s7 30/12  dpmpp_2m |normal", " no rain ", true},
      {R"({"width":4294967301,"height":10})", &none, std::nullopt, std::nullopt,
       "balanced 5x10 - b1 s- 25/7 euler|normal", def, true},
      // aspect: an override "auto" or "" gives way to the look's own, not to the setting
      {R"({"aspect":"auto"})", &wide, "4:5", std::nullopt,
       "balanced -x- 4:5 b1 s- 25/7 euler|normal", def, false},
      {R"({"aspect":""})", &with, std::nullopt, std::nullopt,
       "fast 640x480 - b1 s7 30/12  dpmpp_2m |normal", " no rain ", true},
      {R"({"aspect":"1:1"})", &with, "4:5", std::nullopt,
       "fast 640x480 1:1 b1 s7 30/12  dpmpp_2m |normal", " no rain ", true},
      {"{}", &wide, "4:5", std::nullopt, "balanced -x- 16:9 b1 s- 25/7 euler|normal", def, true},
      {"{}", &aspect_auto, std::nullopt, std::nullopt, b1 + "25/7 euler|normal", def, true},
      {"{}", &aspect_auto, "auto", std::nullopt, "balanced -x- auto b1 s- 25/7 euler|normal",
       def, false},
      // seed: a whole non-negative integer, else the setting
      {R"({"seed":42})", &with, std::nullopt, std::nullopt,
       "fast 640x480 4:3 b1 s42 30/12  dpmpp_2m |normal", " no rain ", true},
      {R"({"seed":-1})", &with, std::nullopt, std::nullopt, all, " no rain ", true},
      {R"({"seed":1099511627776})", &none, std::nullopt, std::nullopt,
       "balanced -x- - b1 s1099511627776 25/7 euler|normal", def, true},
      // batch: as given, not clamped
      {"{}", &none, std::nullopt, 9u, "balanced -x- - b9 s- 25/7 euler|normal", def, false},
      {"{}", &none, std::nullopt, 0u, "balanced -x- - b0 s- 25/7 euler|normal", def, false},
      {"{}", &none, std::nullopt, 3u, "balanced -x- - b3 s- 25/7 euler|normal", def, true},
      // the negative prompt: the setting untrimmed unless blank
      {"{}", &blank_negative, std::nullopt, std::nullopt, b1 + "25/7 euler|normal", def, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.overrides) + (c.aspect ? " aspect " + *c.aspect : "") +
                 (c.batch ? " batch " + std::to_string(*c.batch) : ""));
    const Json overrides = Json::parse(c.overrides);
    const DirectionRenderOpts got =
        direction_render_opts(*c.settings, overrides, c.aspect, c.batch);
    EXPECT_EQ(show(got.opts), c.want);
    EXPECT_EQ(got.negative, c.negative);
    // Overrides that are null or an array are replaced by an empty object, because adding the
    // "batch" key to a JSON array would throw.
    Json params = overrides.is_object() ? overrides : Json::object();
    if (c.batch) params["batch"] = *c.batch;
    // The comparison is checked against the flag in both directions: a row marked false fails as
    // soon as the two functions start to agree, so a change to either one's rules shows up here.
    EXPECT_EQ(show(opts_from_params(*c.settings, params)) == c.want, c.as_from_params)
        << show(opts_from_params(*c.settings, params));
  }
}

// The pair is the pixel size when both sides are present, even 0x0, and otherwise the aspect's two
// numbers. With a width alone, 1024 is ignored and "16:9" gives 16 and 9. Callers can therefore
// rely on the proportion, not on the unit.
TEST(OptsWh, SizesAndAspects) {
  struct Case {
    std::optional<std::uint32_t> w, h;
    std::optional<std::string> aspect;
    std::pair<std::uint32_t, std::uint32_t> want;
  };
  // Each side of the colon may have blanks around it and a leading plus, but needs at least one
  // digit and must fit 32 bits: 4294967295 passes and 4294967296 does not. Whatever fails to
  // parse, like a missing aspect, gives 1:1 and no error.
  const Case cases[] = {
      {1024, 768, "16:9", {1024, 768}}, {0, 0, {}, {0, 0}},       {1024, {}, "16:9", {16, 9}},
      {{}, {}, "16:9", {16, 9}},         {{}, {}, " 16 : 9 ", {16, 9}}, {{}, {}, "+16:+9", {16, 9}},
      {{}, {}, "16x9", {1, 1}},          {{}, {}, "16:", {1, 1}},   {{}, {}, "-16:9", {1, 1}},
      {{}, {}, "16:9:1", {1, 1}},        {{}, {}, "1 6:9", {1, 1}},
      {{}, {}, "4294967296:1", {1, 1}},
      {{}, {}, "4294967295:1", {4294967295u, 1}}, {{}, {}, "+:1", {1, 1}}, {{}, {}, {}, {1, 1}},
  };
  for (const Case& c : cases) {
    comfy::RenderOpts o;
    o.width = c.w;
    o.height = c.h;
    o.aspect = c.aspect;
    EXPECT_EQ(opts_wh(o), c.want) << opt(c.aspect) << " " << opt(c.w) << "x" << opt(c.h);
  }
}

// The negative prompt is trimmed, then left out if it is blank or equals the default; otherwise it
// becomes an AVOID line ahead of the aspect line. Each addition brings its own leading newline, so
// an empty prompt still yields text that starts with one.
TEST(ApiPrompt, NegativeAndAspectBytes) {
  const std::string def(kDefaultNegative);
  struct Case {
    const char* prompt;
    std::string negative;
    std::optional<std::string> aspect;
    std::string want;
  };
  const Case cases[] = {
      {"a red chair", def, {}, "a red chair"},
      {"a red chair", "  " + def + "\n", {}, "a red chair"},
      {"a red chair", "   ", {}, "a red chair"},
      {"a red chair", " blurry, dark ", "16:9",
       "a red chair\nAVOID: blurry, dark\nAspect ratio: 16:9."},
      {"", "x", {}, "\nAVOID: x"},
      {"p", def, "4:5", "p\nAspect ratio: 4:5."},
  };
  for (const Case& c : cases) {
    comfy::RenderOpts o;
    o.aspect = c.aspect;
    o.width = 100;  // width and height never reach the prompt
    o.height = 50;
    EXPECT_EQ(api_prompt(c.prompt, c.negative, o), c.want) << c.negative;
  }
}

TEST(Tokens, WordsStopWordsAndCase) {
  using Set = std::unordered_set<std::string>;
  // Lower-casing comes before splitting and before the stop-word check: "UNDER" is dropped, and
  // the Kelvin sign turns into a plain k instead of cutting "elvin" off. Words under three
  // characters go, which is why "2x", "ab" and the "na" and "ve" of the accented word are missing.
  // The Kelvin literal is in two pieces because the E after it would otherwise be read as part of
  // the hex escape.
  const std::pair<const char*, Set> cases[] = {
      {"The Chair and a Red-Lamp 2x", {"chair", "red", "lamp"}},
      {"the and for its are was has not but all per one two with that this from into over have "
       "each under",
       {}},
      {"UNDER Under", {}},
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf"}},              // non-ASCII letters split words
      {"\xE2\x84\xAA" "ELVIN", {"kelvin"}},               // the Kelvin sign lower-cases to k
      {"abc123, ab, 123 lamp lamp", {"abc123", "123", "lamp"}},
      {"", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tokens(in), want) << in;
}

TEST(DirectionTerms, StringsDepthFirstInKeyOrder) {
  // The JSON library keeps object keys sorted by bytes, so "B" comes first and adds nothing, then
  // "a", then "b". Inside the nested object "d" precedes "z", and its empty string still takes a
  // place in the join: that is the double blank in "one  z1 two". Numbers, booleans and nulls are
  // skipped.
  const Json d =
      Json::parse(R"({"b":"two","a":["one",{"z":"z1","c":3,"d":""}],"k":null,"B":true})");
  EXPECT_EQ(direction_terms(d), "one  z1 two");
  EXPECT_EQ(direction_terms(Json("solo")), "solo");
  EXPECT_EQ(direction_terms(Json(5)), "");
}

// The defaults describe a plain upload without a description, so a row spells out an origin or
// description where it matters to the result.
RefAsset asset(std::string filename, std::string name, std::vector<std::string> tags,
               std::string origin = "uploaded", std::optional<std::string> description = {}) {
  return RefAsset{std::move(filename), std::move(name), std::move(tags), std::move(origin),
                  std::move(description)};
}

TEST(PickReferences, ScoresOriginsAndOrder) {
  // The number beside each row is its score for "the chair". One word in the description gives 1,
  // in the name 2, and the two matching tags together 6. Renders and covers stay out by origin
  // even though their name and tag both match.
  const std::vector<RefAsset> assets = {
      asset("desc.png", "photo", {}, "board", "a chair by the window"),        // 1
      asset("render_1.png", "chair", {"chair"}, "render"),                     // never
      asset("cover.png", "chair", {"chair"}, "cover"),                         // never
      asset("named.png", "Chair", {"wood"}),                                   // 2
      asset("tagged.png", "photo", {"chair", "office chair"}),                 // 6
      asset("none.png", "lamp", {"lamp"}),                                     // 0
  };
  EXPECT_EQ(pick_references("the chair", assets, 3),
            (std::vector<std::string>{"tagged.png", "named.png", "desc.png"}));
  // Repeating a word does not change the order, and the limit cuts from the low end, so desc.png
  // drops out.
  EXPECT_EQ(pick_references("chair chair", assets, 2),
            (std::vector<std::string>{"tagged.png", "named.png"}));
  // Stop words leave nothing to match, and an asset that scores zero is not used to fill up the
  // list, as "sofa" shows.
  EXPECT_TRUE(pick_references("the and a", assets, 3).empty());
  EXPECT_TRUE(pick_references("chair", assets, 0).empty());
  EXPECT_TRUE(pick_references("sofa", assets, 3).empty());
}

TEST(PickReferences, TiesGoByFileNameBytes) {
  // Five assets tie on a name match and are given out of order. Bytes compare as unsigned values:
  // capital B (0x42) comes before a (0x61), "a.png" before the longer "a.png.jpg", and 0xC3 last.
  // The tag match puts top.png first whatever its name.
  const std::vector<RefAsset> assets = {
      asset("b.png", "chair", {}),     asset("\xC3\xA9.png", "chair", {}),
      asset("a.png", "chair", {}),     asset("B.png", "chair", {}),
      asset("a.png.jpg", "chair", {}), asset("top.png", "x", {"chair"}),
  };
  EXPECT_EQ(pick_references("chair", assets, 10),
            (std::vector<std::string>{"top.png", "B.png", "a.png", "a.png.jpg", "b.png",
                                      "\xC3\xA9.png"}));
}

TEST(PickReferences, AssetRowsBecomeCandidates) {
  // The fields hold different values so that a mix-up in the copying shows. Losing the origin, for
  // one, would let renders and covers through the filter in pick_references.
  types::AssetEntry row;
  row.filename = "f.png";
  row.name = "f";
  row.tags = {"t"};
  row.origin = "board";
  row.description = "d";
  const RefAsset a = ref_asset(row);
  EXPECT_EQ(a.filename, "f.png");
  EXPECT_EQ(a.name, "f");
  EXPECT_EQ(a.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(a.origin, "board");
  EXPECT_EQ(a.description, "d");
}

TEST(RefFilenames, NamesOrWholePaths) {
  // One name per path, in the order given. A trailing slash or "/." still names the directory "b",
  // where the standard filename() would give an empty string or ".". Paths ending in ".." and the
  // bare root have no usable name and are returned whole. A byte that is not valid UTF-8 becomes
  // the replacement character, EF BF BD.
  const std::vector<fs::path> paths = {"/a/b/photo.png", "/a/b/..", "/a/\xFF.png", "/a/b/",
                                       "/",              "rel.png", "/a/\xFF/..",  "/a/b/."};
  EXPECT_EQ(ref_filenames(paths),
            (std::vector<std::string>{"photo.png", "/a/b/..", "\xEF\xBF\xBD.png", "b", "/",
                                      "rel.png", "/a/\xEF\xBF\xBD/..", "b"}));
}

class WorkflowTemplate : public zorv::test::TempRootTest {
 protected:
  types::Settings with_path(const fs::path& p) const {
    types::Settings s;
    s.comfyui_workflow = p.string();
    return s;
  }
  // Folds the three possible outcomes into one string, so that a success or an error of another
  // kind shows up as readable text in a failed comparison. The default engine is one for which the
  // file is read.
  std::string error_of(const types::Settings& s, std::string_view engine = "comfy") const {
    auto r = workflow_template(s, engine);
    if (r) return "no error";
    const auto* stream = r.error().get<app_error::Stream>();
    return stream ? "stream: " + stream->text
                  : std::string("not a stream error: ") + r.error().kind();
  }
};

TEST_F(WorkflowTemplate, CloudEnginesAndBlankSettingsReadNothing) {
  // The setting names a file that does not exist, so an attempt to read it would give an error;
  // success with an empty optional shows that the path was left alone.
  const types::Settings failing = with_path(root() / "missing.json");
  for (const char* id : {"openai:gpt-image-2", "openrouter:m", "fal:"}) {
    auto r = workflow_template(failing, id);
    ASSERT_TRUE(r) << id;
    EXPECT_FALSE(*r) << id;
  }
  types::Settings blank;
  blank.comfyui_workflow = "  ";
  EXPECT_FALSE(workflow_template(blank, "comfy").value());
  EXPECT_FALSE(workflow_template(types::Settings{}, "comfy").value());
}

TEST_F(WorkflowTemplate, ReadsTheFileForComfyAndOtherIds) {
  const fs::path p = root() / "wf.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is read.
  std::ofstream(p) << R"({"3":{"class_type":"KSampler"}})";
  // It is the prefix with its colon that marks a cloud engine: "openai" alone is treated like
  // "comfy", and so are an empty id and "zorv:auto".
  for (const char* id : {"comfy", "zorv:auto", "", "openai"}) {
    auto r = workflow_template(with_path(p), id);
    // There are two layers to check, the result and the optional inside it; an empty optional
    // would mean that no template was configured.
    ASSERT_TRUE(r && *r) << id;
    EXPECT_EQ((**r)["3"]["class_type"], "KSampler");
  }
}

TEST_F(WorkflowTemplate, UnreadableAndInvalidFilesAreStreamErrors) {
  const fs::path missing = root() / "missing.json";
  EXPECT_EQ(error_of(with_path(missing)),
            "stream: Can't read workflow file " + missing.string() + ": " + os_error_text(ENOENT));

  const fs::path fifo = root() / "fifo.json";
  // A plain open of a pipe for reading waits for a writer, and there is none here, so the file
  // type has to be settled without such a wait or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(with_path(fifo)),
            "stream: Can't read workflow file " + fifo.string() + ": not a regular file");
  EXPECT_EQ(error_of(with_path(root())),
            "stream: Can't read workflow file " + root().string() + ": not a regular file");

  const fs::path big = root() / "big.json";
  std::ofstream(big) << "{}";
  // Growing the file fills it with zero bytes, which are not valid JSON. Getting the size message
  // instead of a parse error shows that the limit is applied before parsing.
  fs::resize_file(big, kMaxWorkflowBytes + 1);
  EXPECT_EQ(error_of(with_path(big)),
            "stream: Can't read workflow file " + big.string() + ": larger than 16 MiB");
  // The object is 8 bytes long, so the padding brings the file to exactly the limit, and trailing
  // blanks are legal JSON.
  std::ofstream(big) << "{\"ok\":1}" << std::string(kMaxWorkflowBytes - 8, ' ');
  auto at_cap = workflow_template(with_path(big), "comfy");  // at the cap it is read
  ASSERT_TRUE(at_cap && *at_cap);
  EXPECT_EQ((**at_cap)["ok"], 1);

  const fs::path bad = root() / "bad.json";
  std::ofstream(bad) << "{\"3\":";
  // Just the fixed beginning is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(error_of(with_path(bad)).starts_with(
      "stream: Workflow file isn't valid JSON (export it in API format): "))
      << error_of(with_path(bad));
  const fs::path deep = root() / "deep.json";
  std::ofstream(deep) << zorv::test::nested_objects(100'000);
  // The column fits five characters per level: 127 levels take 635, and the brace that opens level
  // 128 stands at 636. Parsing stops there rather than recursing through all 100,000 levels.
  EXPECT_EQ(error_of(with_path(deep)),
            "stream: Workflow file isn't valid JSON (export it in API format): recursion limit "
            "exceeded: more than 127 nested arrays and objects at line 1 column 636");
}

}  // namespace
}  // namespace zorv::imagegen
