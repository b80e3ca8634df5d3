// Template pack manifests: the reader's refusals with their texts and positions, the defaults of
// absent keys, the array forms, and both writers (key orders, float forms, unknown keys dropped
// but kept inside free entries) against python3 and numpy.
#include "carousel_templates/manifest.hpp"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/python_oracle.hpp"

namespace zorv::carousel_templates {
namespace {

// Changes the first occurrence only, so the text searched for must be long enough to hit the
// intended place. If it is not found, the test is marked as failed and the text comes back
// unchanged.
std::string replace_in(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One line, so that an error's column is its byte offset.
const std::string kSlice = R"({"index":0,"view_box":[0,0,810,1012],"pixels_96dpi":[1080,1349.3334]})";
// kSlice, kPage and kMinimal are built from one another and must stay in this order, since
// variables of one source file are initialized from top to bottom. kSlice is separate so that a
// test can swap the whole slice for its array form.
const std::string kPage = R"({"source_page":1,"id":"a","svg":"a.svg","view_box":[0,0,810,1012],)"
                          R"("text_slots":[],"slices":[)" + kSlice + "]}";
// Holds the required keys with empty lists where those are allowed, and no text_blocks. It is 325
// bytes long, a length that several expected columns below depend on, so any edit here shifts
// them.
const std::string kMinimal =
    R"({"schema_version":1,"pack_id":"p","name":"N","source_page_count":1,"fonts":[],"pages":[)" +
    kPage + R"(],"verification":{"status":"s","checked_pages":[],"compilation_errors":[]}})";

// Gives success and failure as one string. When a manifest that should be refused is read after
// all, the failing comparison prints what was read.
std::string read_outcome(const std::string& bytes) {
  auto m = read_manifest(bytes);
  if (!m) return "error: " + m.error().message();
  return manifest_compact(*m);
}

TEST(Manifest, ReaderRefusals) {
  // Nesting counts from the outside: the manifest object, verification and the checked_pages array
  // are three levels, so 124 inner brackets make 127 and 125 make 128.
  const std::string deep127 = std::string(124, '[') + std::string(124, ']');
  const std::string deep128 = std::string(125, '[') + std::string(125, ']');
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Columns count from 1 and mark the last byte consumed. schema_version's value starts at column
  // 19, so 1.0 ends at 21 and -1 at 20. A missing field is noticed at the closing brace: without
  // name and fonts, 22 bytes less, that is 325 - 22 = 303, and only name is reported. The 128th
  // opening bracket stands at column 423.
  const Case cases[] = {
      {replace_in(kMinimal, R"("schema_version":1)", R"("schema_version":1.0)"),
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {replace_in(kMinimal, R"("schema_version":1)", R"("schema_version":-1)"),
       "error: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {replace_in(kMinimal, R"("schema_version":1)", R"("schema_version":"1")"),
       "error: invalid type: string \"1\", expected u32 at line 1 column 21"},
      {replace_in(kMinimal, R"("pages":[)", R"("pages":[],"pages":[)"),
       "error: duplicate field `pages` at line 1 column 96"},
      {replace_in(replace_in(kMinimal, R"("name":"N",)", ""), R"("fonts":[],)", ""),
       "error: missing field `name` at line 1 column 303"},
      {replace_in(kMinimal, R"("view_box":[0,0,810,1012],"text_slots")",
                    R"("view_box":[0,0,810],"text_slots")"),
       "error: invalid length 3, expected an array of length 4 at line 1 column 147"},
      {kMinimal + " {}", "error: trailing characters at line 1 column 327"},
      {kMinimal + " x", "error: trailing characters at line 1 column 327"},
      {replace_in(kMinimal, R"("checked_pages":[])", R"("checked_pages":[)" + deep128 + "]"),
       "error: recursion limit exceeded at line 1 column 423"},
      // A short slot array: reason and width_policy read as none, the required passes fail.
      {replace_in(kMinimal, R"("text_slots":[])", R"("text_slots":[["s","t",true]])"),
       "error: invalid length 5, expected struct Slot with 6 elements at line 1 column 181"},
      {replace_in(kMinimal, R"("fonts":[])", R"("fonts":[7])"),
       "error: invalid type: integer `7`, expected struct Font at line 1 column 77"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome(c.bytes), c.expected) << c.bytes;
  }
  // 127 levels, counting the manifest object, read.
  auto deep = read_manifest(
      replace_in(kMinimal, R"("checked_pages":[])", R"("checked_pages":[)" + deep127 + "]"));
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  // The whole nest of brackets is a single entry of checked_pages, however deep it goes.
  EXPECT_EQ(deep->verification.checked_pages.size(), 1u);
}

TEST(Manifest, ArrayFormsAndDefaults) {
  // A slice written as an array reads as its object form; a page without text_blocks reads an
  // empty list; a slot's reason and width_policy absent, null, or cut off by a short array are
  // all none, and every writer emits them as null.
  const std::string slots =
      R"("text_slots":[{"id":"s1","text":"t","replacement_supported":false,"passes":[]},)"
      R"({"id":"s2","text":"t","replacement_supported":true,"reason":null,"width_policy":null,)"
      R"("passes":[]},["s3","t",false,null,null,[["x","f.ttf","F",12,"normal",400,null]]]])";
  // Two edits are nested: the slice is replaced by its array form, then the empty slot list by
  // three slots. Array elements stand in the order in which the compact writer emits the keys.
  const std::string bytes = replace_in(
      replace_in(kMinimal, kSlice, R"([0,[0,0,810,1012],[1080,1349.3334]])"),
      R"("text_slots":[])", slots);
  auto m = read_manifest(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Page& page = m->pages.at(0);
  EXPECT_TRUE(page.text_blocks.empty());
  ASSERT_EQ(page.text_slots.size(), 3u);
  for (const Slot& s : page.text_slots) {
    EXPECT_FALSE(s.reason.has_value());
    EXPECT_FALSE(s.width_policy.has_value());
  }
  // The pass array has seven elements, from the id to a null max_width. The remaining three,
  // anchor_x, baseline_y and bounds_local, are cut off and read as none just like the null.
  const Pass& pass = page.text_slots[2].passes.at(0);
  EXPECT_FALSE(pass.max_width || pass.anchor_x || pass.baseline_y || pass.bounds_local);
  // The compact form follows a fixed key order that is not alphabetical. Float fields written as
  // integers come out with a fraction, 810 as 810.0, while integer fields such as font_weight stay
  // as they are.
  EXPECT_EQ(manifest_compact(*m),
            R"({"schema_version":1,"pack_id":"p","name":"N","source_page_count":1,"fonts":[],)"
            R"("pages":[{"source_page":1,"id":"a","svg":"a.svg","view_box":[0.0,0.0,810.0,1012.0],)"
            R"("text_slots":[{"id":"s1","text":"t","replacement_supported":false,"reason":null,)"
            R"("width_policy":null,"passes":[]},{"id":"s2","text":"t","replacement_supported":true,)"
            R"("reason":null,"width_policy":null,"passes":[]},{"id":"s3","text":"t",)"
            R"("replacement_supported":false,"reason":null,"width_policy":null,"passes":[{"id":"x",)"
            R"("font_path":"f.ttf","font_family":"F","font_size":12.0,"font_style":"normal",)"
            R"("font_weight":400,"max_width":null,"anchor_x":null,"baseline_y":null,)"
            R"("bounds_local":null}]}],"slices":[{"index":0,"view_box":[0.0,0.0,810.0,1012.0],)"
            R"("pixels_96dpi":[1080.0,1349.3334]}],"text_blocks":[]}],"verification":)"
            R"({"status":"s","checked_pages":[],"compilation_errors":[]}})");
  const nlohmann::json v = manifest_value(*m);
  EXPECT_EQ(v["pages"][0]["text_blocks"], nlohmann::json::array());
  EXPECT_TRUE(v["pages"][0]["text_slots"][0]["reason"].is_null());
  // Asks whether the key exists, because a null value and an absent key are different things to
  // whoever reads the output.
  EXPECT_TRUE(v["pages"][0]["text_slots"][0].contains("width_policy"));
}

// Unknown keys at three levels, a checked_pages entry whose keys come out of order and carry an
// unknown key of their own, a text block, and floats of several kinds.
constexpr const char* kFixture = R"({
  "notes": "dropped",
  "schema_version": 1,
  "pack_id": "demo_pack-1",
  "name": "Demo \"pack\"",
  "source_page_count": 1,
  "fonts": [{"family": "Inter", "path": "fonts/Inter.ttf", "weight": 400, "italic": false,
             "sha256": "aa", "hinting": "none"}],
  "pages": [{
    "notes": "dropped too",
    "source_page": 1, "id": "p1", "svg": "pages/p1.svg", "view_box": [0, 0, 810, 1012.5],
    "text_slots": [{"id": "s1", "text": "Hi", "replacement_supported": true, "reason": "ok",
                    "width_policy": "grow", "passes": [{"id": "t1", "font_path": "fonts/Inter.ttf",
                    "font_family": "Inter", "font_size": 0.1, "font_style": "normal",
                    "font_weight": 400, "max_width": 1349.3334, "anchor_x": -2.75,
                    "baseline_y": 1e39, "bounds_local": [0.000123, 12345678.9, 4500.0001, 7]}]}],
    "slices": [{"index": 0, "view_box": [0, 0, 810, 1012.5], "pixels_96dpi": [1080, 1350]}],
    "text_blocks": [{"z": 1, "id": "b1", "lines": [{"slot_ids": ["s1"], "a": 0.5}]}]
  }],
  "verification": {"status": "bundled_geometry", "checked_pages": [
    {"svg_sha256": "cd", "page": 1, "passed": true, "reviewer": {"name": "x", "at": 2}}],
    "compilation_errors": []}
})";

TEST(Manifest, WritersOverOneFixture) {
  const std::string text = kFixture;
  // Passes the manifest as a span of bytes, where the other tests hand over a string. The span
  // does not own its bytes, so text must outlive the call.
  auto m = read_manifest(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Float fields pass through f32. 12345678.9 lies where neighbouring f32 values are 1 apart and
  // becomes 12345679.0; 4500.0001 falls back to 4500.0; 1e39 is beyond the f32 range and is
  // written as null. The free entries, text blocks and checked pages, come out with sorted keys,
  // while typed objects keep their fixed order.
  EXPECT_EQ(manifest_compact(*m),
            R"({"schema_version":1,"pack_id":"demo_pack-1","name":"Demo \"pack\"",)"
            R"("source_page_count":1,"fonts":[{"family":"Inter","path":"fonts/Inter.ttf",)"
            R"("sha256":"aa","weight":400,"italic":false}],"pages":[{"source_page":1,"id":"p1",)"
            R"("svg":"pages/p1.svg","view_box":[0.0,0.0,810.0,1012.5],"text_slots":[{"id":"s1",)"
            R"("text":"Hi","replacement_supported":true,"reason":"ok","width_policy":"grow",)"
            R"("passes":[{"id":"t1","font_path":"fonts/Inter.ttf","font_family":"Inter",)"
            R"("font_size":0.1,"font_style":"normal","font_weight":400,"max_width":1349.3334,)"
            R"("anchor_x":-2.75,"baseline_y":null,"bounds_local":[0.000123,12345679.0,4500.0,7.0]}]}],)"
            R"("slices":[{"index":0,"view_box":[0.0,0.0,810.0,1012.5],"pixels_96dpi":[1080.0,)"
            R"(1350.0]}],"text_blocks":[{"id":"b1","lines":[{"a":0.5,"slot_ids":["s1"]}],"z":1}]}],)"
            R"("verification":{"status":"bundled_geometry","checked_pages":[{"page":1,"passed":true,)"
            R"("reviewer":{"at":2,"name":"x"},"svg_sha256":"cd"}],"compilation_errors":[]}})");

  const nlohmann::json v = manifest_value(*m);
  // The expected number is the f32 nearest to 0.1 widened to a double, about 0.10000000149, and
  // not the double 0.1.
  EXPECT_EQ(v["pages"][0]["text_slots"][0]["passes"][0]["font_size"].get<double>(),
            static_cast<double>(0.1F));
  // Checked on the value itself, because nlohmann's dump also prints an infinity as null and the
  // text could not tell the two apart.
  EXPECT_TRUE(v["pages"][0]["text_slots"][0]["passes"][0]["baseline_y"].is_null());
  const std::string dumped = v.dump();
  // The value form sorts every object's keys, so italic comes before path here, while the compact
  // form puts path second and italic last.
  EXPECT_TRUE(dumped.starts_with(R"({"fonts":[{"family":"Inter","italic":false,"path":)")) << dumped;
  EXPECT_NE(dumped.find(R"("checked_pages":[{"page":1,"passed":true,"reviewer":{"at":2,"name":"x"},)"
                        R"("svg_sha256":"cd"}])"),
            std::string::npos)
      << dumped;
  EXPECT_EQ(dumped.find("notes"), std::string::npos);
  EXPECT_EQ(dumped.find("hinting"), std::string::npos);

  // python3 as the judge of the value's key order: every object's keys as sorted() orders them.
  const std::string order_check = R"(
import json, sys
bad = []
def hook(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys): bad.append(keys)
    return dict(pairs)
obj = json.loads(sys.stdin.read(), object_pairs_hook=hook)
print("bad %r" % bad if bad else "sorted")
top = [k for k in json.loads(json.dumps(obj, sort_keys=True), object_pairs_hook=lambda p: p)]
print(",".join(k for k, _ in top))
)";
  // The hook sees each object's keys in the order they have in the text. The first line of the
  // answer is sorted only if no object was out of order; the second lists the seven top-level
  // keys.
  EXPECT_EQ(test::python_oracle(order_check, dumped),
            "sorted\nfonts,name,pack_id,pages,schema_version,source_page_count,verification\n");
}

TEST(Manifest, FloatsAgainstNumpy) {
  // Each value read as the nearest f32: the compact text against numpy's shortest positional
  // form (".0" kept on whole values), the value against the f32 widened to a double.
  const std::vector<std::string> values = {"0.1",      "1349.3334", "1080",  "-2.75",
                                           "0.000123", "12345678.9", "1e-5", "0.3333333333",
                                           "4500.0001", "7",         "-0.0", "16777217",
                                           "3.0e-6",   "9999999.5",  "0.5e2"};
  // The values include ties and lost digits. 16777217 is 2^24 + 1, has no f32 of its own and
  // becomes 16777216; 9999999.5 lies halfway between two f32 values and goes to the even one,
  // 10000000.
  std::string input;
  for (const auto& s : values) input += s + "\n";
  const std::string script = R"(
import sys, numpy
for line in sys.stdin.read().split():
    f = numpy.float32(float(line))
    print(numpy.format_float_positional(f, unique=True, trim='0'), repr(float(f)))
)";
  // One python run answers for all values, two words per value, so the loop must read them in the
  // order in which the input was written.
  std::istringstream oracle(test::python_oracle(script, input));
  for (const auto& s : values) {
    std::string want_text, want_value;
    oracle >> want_text >> want_value;
    auto m = read_manifest(replace_in(kMinimal, "[1080,1349.3334]", "[" + s + ",1]"));
    ASSERT_TRUE(m.has_value()) << s << ": " << m.error().message();
    const std::string compact = manifest_compact(*m);
    // The key in front and the second element behind enclose the number, so it must match in full
    // and not merely as part of a longer one.
    EXPECT_NE(compact.find("\"pixels_96dpi\":[" + want_text + ",1.0]"), std::string::npos)
        << s << " wants " << want_text << " in " << compact;
    // repr gives enough digits for strtod to restore the same double, so the comparison can be
    // exact. The sign of -0.0 shows in the text check above, since == treats both zeros as equal.
    const nlohmann::json v = manifest_value(*m);
    EXPECT_EQ(v["pages"][0]["slices"][0]["pixels_96dpi"][0].get<double>(),
              std::strtod(want_value.c_str(), nullptr))
        << s;
  }
}

}  // namespace
}  // namespace zorv::carousel_templates
