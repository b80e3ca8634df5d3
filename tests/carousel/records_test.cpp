// Carousel records: reading from text (defaults, missing and repeated keys, the array forms with
// their positions, unknown keys, stored values kept as they are, a strict selection inside a
// slide), and both writers (omissions, key orders against python3, floats against numpy).
#include "carousel/records.hpp"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/python_oracle.hpp"

namespace zorv::carousel {
namespace {

// Folds both outcomes into one string so that a table row can compare against a single text: a
// successful read gives "ok" and a refusal gives its message unchanged.
std::string read_error(const std::string& text) {
  auto r = read_carousels(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(CarouselRecords, MinimalDeckAndSlideTakeTheirDefaultsAndWriteEveryKeyButTheOmittedOnes) {
  auto r = read_carousels(R"([{"id":"d1","title":"T","slides":[{"id":"s1","order":3}]}])");
  // The lines below dereference r and take its front, so the test has to stop here, with the
  // reader's message, if the read was refused.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const Carousel& deck = r->front();
  EXPECT_EQ(deck.aspect, "1:1");
  EXPECT_FALSE(deck.template_document);
  EXPECT_TRUE(deck.rendered_asset_filenames.empty());
  EXPECT_EQ(deck.created_at, "");
  EXPECT_EQ(deck.updated_at, "");
  const CarouselSlide& s = deck.slides.front();
  EXPECT_EQ(s.kind, "image");
  EXPECT_EQ(s.status, "draft");
  EXPECT_EQ(s.order, 3u);
  // Unset fields must stay unset after the read. A default filled in here would be written out as
  // a real value on the next save.
  EXPECT_FALSE(s.template_ || s.asset_filename || s.headline || s.body || s.overlay_font || s.overlay_size ||
               s.overlay_x || s.overlay_y || s.overlay_color || s.overlay_align || s.source_filename);

  // Unset fields are written in two ways. The slide's template and the deck's templateDocument and
  // renderedAssetFilenames disappear, while the other unset slide fields are written as null. The
  // comparison is on the whole text, so it also pins the two-space indent and the lack of a final
  // newline.
  EXPECT_EQ(write_carousels(*r),
            "[\n  {\n    \"id\": \"d1\",\n    \"title\": \"T\",\n    \"aspect\": \"1:1\",\n    \"slides\": [\n"
            "      {\n        \"id\": \"s1\",\n        \"order\": 3,\n        \"kind\": \"image\",\n"
            "        \"assetFilename\": null,\n        \"headline\": null,\n        \"body\": null,\n"
            "        \"status\": \"draft\",\n        \"overlayFont\": null,\n        \"overlaySize\": null,\n"
            "        \"overlayX\": null,\n        \"overlayY\": null,\n        \"overlayColor\": null,\n"
            "        \"overlayAlign\": null,\n        \"sourceFilename\": null\n      }\n    ],\n"
            "    \"createdAt\": \"\",\n    \"updatedAt\": \"\"\n  }\n]");
  // An empty list is written on one line, without the line breaks that a filled array gets.
  EXPECT_EQ(write_carousels({}), "[]");
}

TEST(CarouselRecords, RefusalsNameTheKeyOrPositionWithTheReaderPosition) {
  // Columns count from 1 and show how far the reader had come. A missing key is noticed at the
  // closing brace: in the first row the slide's object opens at column 34 and closes at 43, hence
  // column 43. A repeated key is refused at its own closing quote, column 30 for the second title,
  // before its value is read. A first value of null still counts as having seen the key.
  struct Case {
    const char* name;
    std::string text;
    // The full message with its position, or only its beginning when the text holds no " at line
    // ".
    std::string want;
  };
  // In array forms the length in the message is the index of the first required element that is
  // absent. An empty slide array therefore reports 1, not 0: position 0 is the template, which may
  // be absent, and position 1 is the id. With template and id given, the order at position 2 is
  // the gap. A ninth deck element is refused as trailing characters at the element itself. The
  // order limit is tested at 4294967296, one more than a u32 holds.
  const std::vector<Case> cases = {
      {"slide without order", R"([{"id":"d","title":"t","slides":[{"id":"s"}]}])",
       "missing field `order` at line 1 column 43"},
      {"slide without id and order", R"([{"id":"d","title":"t","slides":[{}]}])",
       "missing field `id` at line 1 column 35"},
      {"deck without title", R"([{"id":"d"}])", "missing field `title` at line 1 column 11"},
      {"document without version", R"([{"id":"d","title":"t","templateDocument":{"pages":[]}}])",
       "missing field `version` at line 1 column 54"},
      {"document without pages", R"([{"id":"d","title":"t","templateDocument":{"version":1}}])",
       "missing field `pages` at line 1 column 55"},
      {"two titles", R"([{"id":"d","title":"t","title":"u"}])", "duplicate field `title` at line 1 column 30"},
      {"a repeat after null", R"([{"id":"d","title":"t","templateDocument":null,"templateDocument":null}])",
       "duplicate field `templateDocument` at line 1 column 65"},
      {"deck of one text", R"([["d"]])", "invalid length 1, expected struct Carousel with 8 elements at line 1 column 6"},
      {"empty deck array", R"([[]])", "invalid length 0, expected struct Carousel with 8 elements at line 1 column 3"},
      {"nine deck elements", R"([["d","t","1:1",[],null,[],"","",9]])", "trailing characters at line 1 column 34"},
      {"empty slide array", R"([{"id":"d","title":"t","slides":[[]]}])",
       "invalid length 1, expected struct CarouselSlide with 15 elements at line 1 column 35"},
      {"slide array of template and id", R"([{"id":"d","title":"t","slides":[[null,"s"]]}])",
       "invalid length 2, expected struct CarouselSlide with 15 elements at line 1 column 43"},
      {"document array of version", R"([{"id":"d","title":"t","templateDocument":[1]}])",
       "invalid length 1, expected struct TemplateDocument with 2 elements at line 1 column 45"},
      {"deck a text", R"(["d"])", "invalid type: string \"d\", expected struct Carousel at line 1 column 4"},
      {"title null", R"([{"id":"d","title":null}])", "invalid type: null, expected a string at line 1 column 23"},
      {"negative order", R"([{"id":"d","title":"t","slides":[{"id":"s","order":-1}]}])",
       "invalid value: integer `-1`, expected u32 at line 1 column 53"},
      {"fractional order", R"([{"id":"d","title":"t","slides":[{"id":"s","order":1.0}]}])",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 54"},
      {"order over u32", R"([{"id":"d","title":"t","slides":[{"id":"s","order":4294967296}]}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 61"},
      {"slides an object", R"([{"id":"d","title":"t","slides":{}}])",
       "invalid type: map, expected a sequence at line 1 column 32"},
      {"text after the array", R"([] x)", "trailing characters at line 1 column 4"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      // A selection refuses a key it does not define, and the whole read fails with it.
      {"selection with an unknown key",
       R"([{"id":"d","title":"t","slides":[{"template":{"pack_id":"p","page_id":"a","zoom":1},"id":"s","order":0}]}])",
       "unknown field `zoom`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = read_error(c.text);
    // Only the selection row has no position in its expected text, so it is compared by its
    // beginning and its position is left open.
    if (c.want.find(" at line ") == std::string::npos) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Nesting counted from the top-level array as level 1, here inside a key the deck skips.
  const auto nested = [](int arrays) {
    // The top-level array is level 1 and the deck object level 2, so 125 arrays reach level 127
    // and are accepted, while 126 reach level 128 and are refused. Skipped values count towards
    // the limit like the ones that are kept.
    return R"([{"id":"d","title":"t","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}]";
  };
  EXPECT_EQ(read_error(nested(125)), "ok");
  EXPECT_TRUE(read_error(nested(126)).starts_with("recursion limit exceeded")) << read_error(nested(126));
}

TEST(CarouselRecords, ArrayFormsReadByPositionAndUnknownKeysAreGoneAfterASave) {
  // Two elements are enough for a deck, because id and title come first and the remaining
  // positions take the same defaults as missing keys. Comparing with the object form checks those
  // defaults together.
  auto two = read_carousels(R"([["d","t"]])");
  auto object = read_carousels(R"([{"id":"d","title":"t"}])");
  ASSERT_TRUE(two && object);
  EXPECT_EQ(*two, *object);

  // Position 0 is the template, so null has to hold its place before the id. The five elements are
  // template, id, order, kind and asset filename; status lies beyond the end and falls back to
  // "draft".
  auto slide = read_carousels(R"([{"id":"d","title":"t","slides":[[null,"s",4,"text","a.png"]]}])");
  ASSERT_TRUE(slide) << slide.error().message();
  EXPECT_EQ(slide->front().slides.front().kind, "text");
  EXPECT_EQ(slide->front().slides.front().asset_filename, "a.png");
  EXPECT_EQ(slide->front().slides.front().status, "draft");

  // The unknown keys carry nested arrays, objects and null, so the reader has to skip whole values
  // to find the next known key. The last two keys are known ones with empty values, which the
  // writer leaves out.
  auto unknown = read_carousels(
      R"([{"id":"d","zz":{"a":[1,{"b":null}]},"title":"t","slides":[{"x":1,"id":"s","y":"text","order":0,)"
      R"("z":[true,[]],"w":{"q":2},"v":null}],"renderedAssetFilenames":[],"templateDocument":null}])");
  ASSERT_TRUE(unknown) << unknown.error().message();
  const std::string written = write_carousels(*unknown);
  // The short keys are searched with their quotes, since a bare x would also be found inside words
  // such as "text".
  for (const char* key : {"\"zz\"", "\"x\"", "\"y\"", "\"z\"", "\"w\"", "\"v\"", "renderedAssetFilenames",
                          "templateDocument"}) {
    EXPECT_EQ(written.find(key), std::string::npos) << key << " in " << written;
  }

  // Values the operations would never produce are kept as stored.
  auto odd = read_carousels(
      R"([{"id":"d","title":"t","slides":[{"id":"s","order":0,"kind":"video","overlaySize":200,"overlayX":-3}]}])");
  ASSERT_TRUE(odd);
  const std::string again = write_carousels(*odd);
  EXPECT_NE(again.find("\"kind\": \"video\""), std::string::npos);
  // The size was stored as the integer 200 and comes back as 200.0, because the field is a float.
  // It is also above the 96 that the slide operations clamp to, which shows that reading does not
  // clamp.
  EXPECT_NE(again.find("\"overlaySize\": 200.0"), std::string::npos);
  EXPECT_NE(again.find("\"overlayX\": -3.0"), std::string::npos);
  // A second pass over the written text gives equal records, so a load and save does not change
  // such values step by step.
  EXPECT_EQ(read_carousels(again), odd);

  auto doc = read_carousels(R"([{"id":"d","title":"t","templateDocument":{"version":7,"pages":[]}}])");
  ASSERT_TRUE(doc);
  // The reader keeps a document version it is given, although save_template_document refuses a
  // version 2 document.
  EXPECT_NE(write_carousels(*doc).find("\"version\": 7"), std::string::npos);
}

// A deck with every field set, a template document and a slide with a selection.
constexpr const char* kFull =
    R"([{"id":"d1","title":"Launch","aspect":"4:5","slides":[{"template":{"pack_id":"p","page_id":"a"},)"
    R"("id":"s1","order":0,"kind":"image","assetFilename":"a.png","headline":"H","body":"B","status":"ready",)"
    R"("overlayFont":"inter","overlaySize":48,"overlayX":0.5,"overlayY":0.78,"overlayColor":"white",)"
    R"("overlayAlign":"center","sourceFilename":"src.png"}],"templateDocument":{"version":1,"pages":)"
    R"([{"pack_id":"p","page_id":"a"}]},"renderedAssetFilenames":["r.png"],"createdAt":"c","updatedAt":"u"}])";

// The two writers order their keys differently: the file text follows a fixed field order, and the
// JSON value sorts its keys by name. Python parses both, so the order is judged from the text
// itself and not by the library that produced it.
TEST(CarouselRecords, KeyOrdersOfBothFormsAgainstPython) {
  auto r = read_carousels(kFull);
  ASSERT_TRUE(r) << r.error().message();
  const std::string file = write_carousels(*r);
  const std::string value = to_value(*r).dump();
  // The pairs hook receives the keys in the order of the text, where a plain dict would hide
  // repeats. It runs once for each object, inner objects first, so the checks below search for
  // lines and do not rely on their sequence.
  const std::string script = R"(
import json, sys
file, value = sys.stdin.read().split("\n=====\n")
def keys(text):
    out = []
    def hook(pairs):
        out.append(",".join(k for k, _ in pairs))
        return dict(pairs)
    json.loads(text, object_pairs_hook=hook)
    return out
for line in keys(file): print("F " + line)
for line in keys(value):
    ks = line.split(",")
    print("V " + ("sorted" if ks == sorted(ks) else "unsorted " + line))
)";
  const std::string got = test::python_oracle(script, file + "\n=====\n" + value);
  // The leading "F " and the closing newline make this a match of the whole key list, so an extra
  // key at either end fails as well.
  EXPECT_NE(got.find("F template,id,order,kind,assetFilename,headline,body,status,overlayFont,overlaySize,"
                     "overlayX,overlayY,overlayColor,overlayAlign,sourceFilename\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("F id,title,aspect,slides,templateDocument,renderedAssetFilenames,createdAt,updatedAt\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("F version,pages\n"), std::string::npos) << got;
  // The script prints "unsorted" for an object of the value form whose keys are out of order, so
  // one such object at any depth is enough to fail.
  EXPECT_EQ(got.find("unsorted"), std::string::npos) << got;
  // The single-deck overload is checked here directly, without a dump and without python.
  const nlohmann::json deck = to_value(r->front());
  std::vector<std::string> order;
  for (const auto& [k, v] : deck.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"aspect", "createdAt", "id", "renderedAssetFilenames", "slides",
                                             "templateDocument", "title", "updatedAt"}));
  EXPECT_EQ(read_carousels(file), r);
}

TEST(CarouselRecords, FloatsAgainstNumpyInBothForms) {
  // Chosen for float rounding: 16777217 is 2^24 + 1, which a float cannot hold and turns into
  // 16777216; 95.999999 rounds up to 96; 1e-5 must be written positionally; -0.0 must keep its
  // sign in the text.
  const std::vector<std::string> values = {"0.78", "48", "0.1", "1349.3334", "-0.0", "16777217", "1e-5", "95.999999"};
  std::string input;
  for (const auto& s : values) input += s + "\n";
  // For each input numpy gives two expectations. The first is the shortest decimal that identifies
  // the float, with one zero kept after the point, as in 48.0. The second is the same float
  // widened to a double, so 0.78 stays 0.78 in the first and becomes 0.77999997 and further digits
  // in the second.
  const std::string script = R"(
import sys, numpy
for line in sys.stdin.read().split():
    f = numpy.float32(float(line))
    print(numpy.format_float_positional(f, unique=True, trim='0'), repr(float(f)))
)";
  std::istringstream oracle(test::python_oracle(script, input));
  // The oracle prints one pair per input in the same order, so this loop must walk the values in
  // the order they were sent.
  for (const auto& s : values) {
    std::string want_text, want_value;
    oracle >> want_text >> want_value;
    auto r = read_carousels(R"([{"id":"d","title":"t","slides":[{"id":"s","order":0,"overlayY":)" + s + "}]}]");
    ASSERT_TRUE(r) << s << ": " << r.error().message();
    // The comma and newline close the number, otherwise a longer run of digits would still match
    // its beginning.
    EXPECT_NE(write_carousels(*r).find("\"overlayY\": " + want_text + ",\n"), std::string::npos) << s << " wants " << want_text;
    // Exact equality is right here: a float widens to a double without loss, and Python's repr
    // reads back to the same double.
    EXPECT_EQ(to_value(*r)[0]["slides"][0]["overlayY"].get<double>(), std::strtod(want_value.c_str(), nullptr)) << s;
  }
}

}  // namespace
}  // namespace zorv::carousel
