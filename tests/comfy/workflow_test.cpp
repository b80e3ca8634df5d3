// The built-in graph as written, the size table, the clock seed, the template filling and its
// two tests, and the shortening of quoted texts.
#include "comfy/workflow.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "json/json.hpp"

namespace zorv::comfy {
namespace {

using Json = nlohmann::json;

// The model, the negative prompt and the size are fixed, so a test names just the value it is
// about; seed 99 is the one in the whole-graph text below.
Json graph(std::uint64_t seed = 99, const RenderOpts& opts = {}, std::string_view prompt = "a cat") {
  return build_workflow("model.safetensors", prompt, "blurry", 1344, 768, seed, opts);
}

// Comparing the complete text catches an added, lost or renamed field that lookups of single
// values would miss.
TEST(BuiltinGraph, WrittenWholeInKeyOrder) {
  // Keys come out sorted, as in nlohmann's default object type. A pair such as ["4",1] is a link:
  // node id, then index of that node's output. The number types matter as well: cfg is a
  // floating-point 7.0, while denoise is the integer 1.
  EXPECT_EQ(
      json::dump_compact(graph()),
      R"({"3":{"class_type":"KSampler","inputs":{"cfg":7.0,"denoise":1,"latent_image":["5",0],)"
      R"("model":["4",0],"negative":["7",0],"positive":["6",0],"sampler_name":"euler",)"
      R"("scheduler":"normal","seed":99,"steps":25}},)"
      R"("4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"model.safetensors"}},)"
      R"("5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":1,"height":768,"width":1344}},)"
      R"("6":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"a cat"}},)"
      R"("7":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"blurry"}},)"
      R"("8":{"class_type":"VAEDecode","inputs":{"samples":["3",0],"vae":["4",2]}},)"
      R"("9":{"class_type":"SaveImage","inputs":{"filename_prefix":"zorv_render","images":["8",0]}}})");
}

TEST(BuiltinGraph, CfgWidenedFromSinglePrecision) {
  // 7.0 and 5.5 are exact in a float and print short. 6.3 is not: the nearest float, widened to
  // double, prints as 6.300000190734863. JSON has no infinity or NaN, and nlohmann writes both as
  // null. The comma in each want makes sure that the number ends there.
  const std::pair<float, const char*> cases[] = {
      {7.0f, R"("cfg":7.0,)"},
      {5.5f, R"("cfg":5.5,)"},
      {6.3f, R"("cfg":6.300000190734863,)"},
      {std::numeric_limits<float>::infinity(), R"("cfg":null,)"},
      {std::numeric_limits<float>::quiet_NaN(), R"("cfg":null,)"},
  };
  for (const auto& [cfg, want] : cases) {
    RenderOpts opts;
    opts.cfg = cfg;
    const std::string text = json::dump_compact(graph(1, opts));
    EXPECT_NE(text.find(want), std::string::npos) << cfg << ": " << text;
  }
}

TEST(BuiltinGraph, BatchLimitedToOneToFour) {
  // The count is held to 1 to 4 and never refused: 0 is raised to 1, and 7 and 9 are lowered to 4.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 1}, {2, 2}, {7, 4}, {9, 4}};
  for (const auto& [batch, want] : cases) {
    RenderOpts opts;
    opts.batch = batch;
    const Json g = graph(1, opts);
    EXPECT_EQ(g["5"]["inputs"]["batch_size"].get<std::uint64_t>(), want) << batch;
  }
}

TEST(BuiltinGraph, LargestSeedAndTextsKeptLiterally) {
  // The built-in graph is not a template, so placeholders in a prompt are ordinary text here. The
  // quotes, the backslash and the line break have to be escaped in the JSON.
  const std::string prompt = "say \"hi\" \\ back\nslash {{PROMPT}} {{REF_IMAGE}}";
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so a
  // detour through either would change the digits.
  const std::string text = json::dump_compact(graph(18446744073709551615ull, {}, prompt));
  EXPECT_NE(text.find(R"("seed":18446744073709551615)"), std::string::npos);
  // Parsing the text again shows that the escaping loses nothing and that the seed is still read
  // as an unsigned integer.
  const auto again = json::parse_value(text);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["6"]["inputs"]["text"], prompt);
  EXPECT_EQ((*again)["3"]["inputs"]["seed"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(BuiltinGraph, AspectSizes) {
  // White space around the ratio is ignored, but not inside it: " 9:16 " is found and "16 : 9" is
  // not. An unknown, empty or absent ratio gives the 1024 square instead of an error, and "1:1"
  // has that same size.
  const std::pair<std::optional<std::string_view>, ImageSize> cases[] = {
      {"16:9", {1344, 768}}, {"9:16", {768, 1344}}, {"4:5", {832, 1024}},
      {"5:4", {1024, 832}},  {"3:4", {896, 1152}},  {"4:3", {1152, 896}},
      {"2:3", {832, 1216}},  {"3:2", {1216, 832}},  {" 9:16 ", {768, 1344}},
      {"\t4:5\n", {832, 1024}}, {"16:10", {1024, 1024}}, {"1:1", {1024, 1024}},
      {"16 : 9", {1024, 1024}}, {"auto", {1024, 1024}}, {"", {1024, 1024}},
      {std::nullopt, {1024, 1024}},
  };
  for (const auto& [aspect, want] : cases) {
    const ImageSize got = dims(aspect);
    EXPECT_EQ(got, want) << (aspect ? *aspect : "(none)") << " gave " << got.width << "x"
                         << got.height;
  }
}

TEST(QuotedTexts, TruncateCountsCharacters) {
  const std::string a300(300, 'a');
  std::string two_byte;
  // Each of these characters takes two bytes in UTF-8, so the text has 200 characters in 400 bytes
  // and must stay whole under a limit of 300.
  for (int i = 0; i < 200; ++i) two_byte += "\u00e9";
  // 301 characters, with a four-byte one on each side of the limit. The cut must fall between the
  // two; counting bytes would split the first.
  const std::string emoji = std::string(299, 'a') + "\U0001F600\U0001F600";
  // The ellipsis comes on top of the limit: 301 characters become 300 and the mark. A text of
  // exactly 300 gets none.
  const std::pair<std::string, std::string> cases[] = {
      {a300, a300},
      {a300 + "b", a300 + "\u2026"},
      {two_byte, two_byte},
      {emoji, std::string(299, 'a') + "\U0001F600\u2026"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(truncate(in, 300), want) << in.size() << " bytes";
}

// The clock replaced for one test; restored afterwards.
class ClockSeeds : public ::testing::Test {
 protected:
  // May be called several times in one test. The first call gets the clock that was there before;
  // later calls get back an earlier fake, which must not replace the saved one, or TearDown would
  // leave a fake in place for the tests that follow.
  void at(SystemTime t) {
    auto fake = std::make_shared<FakeClock>(t);
    fake_ = fake;
    auto previous = set_clock(std::move(fake));
    if (!previous_) previous_ = std::move(previous);
  }
  void TearDown() override {
    // Empty when the test never called at(), in which case there is nothing to put back.
    if (previous_) set_clock(previous_);
  }
  // Kept beside the installed pointer so that a test can advance the clock it has set.
  std::shared_ptr<FakeClock> fake_;
  std::shared_ptr<Clock> previous_;
};

TEST_F(ClockSeeds, NanosecondsSince1970) {
  using std::chrono::nanoseconds;
  // A time before 1970 has no unsigned count of nanoseconds and gives the fixed seed 42, whether
  // it is one nanosecond or a day early. Zero itself is valid and stays 0. 1,700,000,000 seconds
  // and 123 nanoseconds give 1700000000000000123.
  const std::pair<SystemTime, std::uint64_t> cases[] = {
      {SystemTime(nanoseconds(-1)), 42},
      {SystemTime(std::chrono::seconds(-86400)), 42},
      {SystemTime(nanoseconds(0)), 0},
      {SystemTime(std::chrono::seconds(1'700'000'000) + nanoseconds(123)), 1'700'000'000'000'000'123u},
      {SystemTime::max(), static_cast<std::uint64_t>(SystemTime::max().time_since_epoch().count())},
  };
  const Json seeded = Json::parse(R"({"3":{"class_type":"KSampler","inputs":{"seed":1}}})");
  for (const auto& [t, want] : cases) {
    at(t);
    EXPECT_EQ(rand_seed(), want) << t.time_since_epoch().count();
    // With no seed given, the template takes one from the clock. The fake clock stands still
    // between the two calls, so both must give the same value.
    EXPECT_EQ(prepare_template_sized(seeded, "", "", std::nullopt, std::nullopt, 1)["3"]["inputs"]
                  ["seed"]
                      .get<std::uint64_t>(),
              want);
  }
}

// Two renders one nanosecond apart must not share a seed; the template's own 5 is replaced in
// both.
TEST_F(ClockSeeds, TwoReadingsTwoSeeds) {
  at(SystemTime(std::chrono::seconds(1'800'000'000)));
  const Json tpl = Json::parse(R"({"3":{"class_type":"KSampler","inputs":{"noise_seed":5}}})");
  const Json first = prepare_template_sized(tpl, "", "", std::nullopt, std::nullopt, 1);
  fake_->advance(std::chrono::nanoseconds(1));
  const Json second = prepare_template_sized(tpl, "", "", std::nullopt, std::nullopt, 1);
  EXPECT_EQ(second["3"]["inputs"]["noise_seed"].get<std::uint64_t>(),
            first["3"]["inputs"]["noise_seed"].get<std::uint64_t>() + 1);
  // The clock has moved by one nanosecond since at(), so a direct reading must differ from the
  // starting value as well.
  EXPECT_NE(rand_seed(), 1'800'000'000'000'000'000u);
}

// Each template goes through the whole sequence: the two tests on the untouched template, filling,
// then the reference name. One table thus also shows what each step leaves alone.
TEST(WorkflowTemplates, FilledCopyAndTheTwoTests) {
  struct Case {
    const char* name;
    const char* tpl;
    std::string prompt = "fox", negative = "rain";
    std::optional<std::uint64_t> seed = 99;
    // Without a value the template keeps its own width and height.
    std::optional<ImageSize> size;
    // Without a value the template keeps its own batch_size, unlike 0, which is raised to 1.
    std::optional<std::uint32_t> batch = 1;
    const char* want;  // after prepare_template_sized, then substitute_reference("up.png")
    // Whether the template has a latent node with a batch_size input; a node without that input
    // does not count, and neither does ImageScale, which has one.
    bool batches = false;
    // True just when a direct input of a node is the reference placeholder and nothing else; one
    // inside a longer text or a nested list does not count.
    bool wants_reference = false;
  };
  // Prompt before negative: "x {{NEGATIVE}}" goes in first and its placeholder is then filled,
  // giving "x y". Direct text inputs of a node are filled, but not lists or nested objects. Size
  // and batch replace inputs that exist on a latent node and add none: a node with just a width
  // gets 800 and no height. A seed is replaced if it is a number, even 0, but the text "7" and the
  // link ["4",0] stay. Templates that are not an object, and entries that are no node, pass
  // through unchanged.
  const Case cases[] = {
      {"placeholders among words",
       R"({"6":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"a {{PROMPT}} at dusk, not {{NEGATIVE}} {{PROMPT}}"}}})",
       "fox", "rain", 99, {}, 1,
       R"({"6":{"class_type":"CLIPTextEncode","inputs":{"clip":["4",1],"text":"a fox at dusk, not rain fox"}}})"},
      {"a prompt holding the negative placeholder",
       R"({"6":{"class_type":"CLIPTextEncode","inputs":{"text":"{{PROMPT}}"}},"7":{"class_type":"CLIPTextEncode","inputs":{"text":"{{NEGATIVE}}"}}})",
       "x {{NEGATIVE}}", "y", 99, {}, 1,
       R"({"6":{"class_type":"CLIPTextEncode","inputs":{"text":"x y"}},"7":{"class_type":"CLIPTextEncode","inputs":{"text":"y"}}})"},
      {"width without height, size and batch set",
       R"({"5":{"class_type":"EmptyLatentImage","inputs":{"width":512,"batch_size":1}}})", "fox",
       "rain", 99, ImageSize{800, 600}, 2,
       R"({"5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":2,"width":800}}})", true},
      {"no size keeps the template's, no batch_size gets none",
       R"({"5":{"class_type":"EmptyLatentImage","inputs":{"width":512,"height":640}}})", "fox",
       "rain", 99, {}, 3,
       R"({"5":{"class_type":"EmptyLatentImage","inputs":{"height":640,"width":512}}})"},
      {"batch 0", R"({"5":{"class_type":"EmptySD3LatentImage","inputs":{"batch_size":3}}})", "fox",
       "rain", 99, {}, 0, R"({"5":{"class_type":"EmptySD3LatentImage","inputs":{"batch_size":1}}})",
       true},
      {"batch 6", R"({"5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":1}}})", "fox",
       "rain", 99, {}, 6, R"({"5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":4}}})",
       true},
      {"no batch count", R"({"5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":3}}})",
       "fox", "rain", 99, {}, std::nullopt,
       R"({"5":{"class_type":"EmptyLatentImage","inputs":{"batch_size":3}}})", true},
      {"size on a node that is not latent",
       R"({"5":{"class_type":"ImageScale","inputs":{"width":512,"height":512,"batch_size":1}}})",
       "fox", "rain", 99, ImageSize{800, 600}, 2,
       R"({"5":{"class_type":"ImageScale","inputs":{"batch_size":1,"height":512,"width":512}}})"},
      {"seeds", R"({"3":{"class_type":"KSampler","inputs":{"seed":0}},)"
                R"("10":{"class_type":"SamplerCustom","inputs":{"noise_seed":12345}},)"
                R"("11":{"class_type":"KSampler","inputs":{"seed":"7"}},)"
                R"("12":{"class_type":"KSampler","inputs":{"seed":["4",0],"steps":20}}})",
       "fox", "rain", 12345678, {}, 1,
       R"({"10":{"class_type":"SamplerCustom","inputs":{"noise_seed":12345678}},)"
       R"("11":{"class_type":"KSampler","inputs":{"seed":"7"}},)"
       R"("12":{"class_type":"KSampler","inputs":{"seed":["4",0],"steps":20}},)"
       R"("3":{"class_type":"KSampler","inputs":{"seed":12345678}}})"},
      {"links, arrays, nested objects and plain texts unchanged",
       R"({"6":{"class_type":"CLIPTextEncode","inputs":{"clip":["{{PROMPT}}",0],)"
       R"("extra":{"text":"{{PROMPT}}","seed":1},"list":["{{NEGATIVE}}"],"note":"plain","seed2":3}}})",
       "fox", "rain", 99, {}, 1,
       R"({"6":{"class_type":"CLIPTextEncode","inputs":{"clip":["{{PROMPT}}",0],)"
       R"("extra":{"seed":1,"text":"{{PROMPT}}"},"list":["{{NEGATIVE}}"],"note":"plain","seed2":3}}})"},
      {"an embedded reference is filled but is no slot",
       R"({"1":{"class_type":"LoadImage","inputs":{"image":"refs/{{REF_IMAGE}}"}}})", "fox", "rain",
       99, {}, 1, R"({"1":{"class_type":"LoadImage","inputs":{"image":"refs/up.png"}}})"},
      {"a whole reference slot",
       R"({"1":{"class_type":"LoadImage","inputs":{"image":"{{REF_IMAGE}}","deep":["{{REF_IMAGE}}"]}}})",
       "fox", "rain", 99, {}, 1,
       R"({"1":{"class_type":"LoadImage","inputs":{"deep":["{{REF_IMAGE}}"],"image":"up.png"}}})",
       false, true},
      {"a slot only in a nested value",
       R"({"1":{"class_type":"LoadImage","inputs":{"image":["{{REF_IMAGE}}"]}}})", "fox", "rain",
       99, {}, 1, R"({"1":{"class_type":"LoadImage","inputs":{"image":["{{REF_IMAGE}}"]}}})"},
      {"entries that are no node, inputs that are no object",
       R"({"a":5,"b":{"class_type":"EmptyLatentImage","inputs":[{"batch_size":1}]},"c":{"class_type":"EmptyLatentImage"}})",
       "fox", "rain", 99, ImageSize{8, 8}, 2,
       R"({"a":5,"b":{"class_type":"EmptyLatentImage","inputs":[{"batch_size":1}]},"c":{"class_type":"EmptyLatentImage"}})"},
      {"an array", R"([{"inputs":{"text":"{{PROMPT}}","image":"{{REF_IMAGE}}"}}])", "fox", "rain",
       99, {}, 1, R"([{"inputs":{"image":"{{REF_IMAGE}}","text":"{{PROMPT}}"}}])"},
      {"a text", R"("{{PROMPT}}")", "fox", "rain", 99, {}, 1, R"("{{PROMPT}}")"},
      {"an empty object", "{}", "fox", "rain", 99, {}, 1, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json tpl = Json::parse(c.tpl);
    // Kept for the last check: the caller's template has to stay as it was, so that it can be
    // filled again for the next render.
    const Json before = tpl;
    EXPECT_EQ(template_supports_batch(tpl), c.batches);
    EXPECT_EQ(template_wants_reference(tpl), c.wants_reference);
    Json prepared = prepare_template_sized(tpl, c.prompt, c.negative, c.seed, c.size, c.batch);
    // Changes its argument in place, unlike the preparation, which returns a filled copy.
    substitute_reference(prepared, "up.png");
    // The want is parsed and written again, so the spacing and key order in the table do not
    // matter.
    EXPECT_EQ(json::dump_compact(prepared), json::dump_compact(Json::parse(c.want)));
    // Once filled, no open slot may be left. The placeholders still standing in nested values do
    // not count as slots, so this holds for them too.
    EXPECT_FALSE(template_wants_reference(prepared));
    EXPECT_EQ(tpl, before) << "the template itself changed";
  }
}

}  // namespace
}  // namespace zorv::comfy
