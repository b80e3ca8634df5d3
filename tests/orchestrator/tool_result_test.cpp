/*
 * Turns the JSON result of a tool call into text for the model and pulls its images out. One
 * function picks the text source and cuts it to a number of characters, another puts the text in
 * an envelope that its content cannot close, and a third replaces image data with a placeholder
 * and returns the images as data URLs. The tests use tables of inputs and exact outputs, including
 * the notes added when something was cut or dropped.
 */
#include "orchestrator/tool_result.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::orchestrator {
namespace {

using Json = nlohmann::json;

// Repeats a whole string, since the count-and-char constructor of std::string cannot repeat a
// character that takes several bytes in UTF-8.
std::string repeat_text(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The sources are tried in order: structuredContent if the key exists, even with a null value,
// then the text parts joined by line breaks, then the whole value as compact JSON when that text
// is blank. Expected keys are in alphabetical order because nlohmann's default object type sorts
// them, so "b","a" in the input is printed as "a","b".
TEST(ToolResultTextTest, Sources) {
  const struct {
    std::string_view name;
    Json result;
    std::string text;
  } cases[] = {
      {"text parts joined, images skipped",
       Json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AA=="},
                                  {"type":"text","text":"b"}]})"),
       "a\nb"},
      {"structuredContent wins",
       Json::parse(R"({"structuredContent":{"b":1,"a":[true]},"content":[{"type":"text","text":"x"}]})"),
       R"({"a":[true],"b":1})"},
      {"structuredContent of any type", Json::parse(R"({"structuredContent":null})"), "null"},
      {"empty content array gives the whole value", Json::parse(R"({"content":[],"isError":false})"),
       R"({"content":[],"isError":false})"},
      {"blank text gives the whole value",
       Json::parse(R"({"content":[{"type":"text","text":" \n "}]})"),
       R"({"content":[{"text":" \n ","type":"text"}]})"},
      {"no content", Json::parse(R"({"ok":true})"), R"({"ok":true})"},
      {"not an object", Json::parse(R"("plain")"), R"("plain")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_text(c.result), c.text) << c.name;
}

TEST(ToolResultTextTest, CutCountsCharacters) {
  const std::string note = "\n[truncated at 8000 chars: narrow the query]";
  // Multi-byte characters: 8000 of them are far more than 8000 bytes and are kept whole.
  const std::string exact = repeat_text("\u00e9", 8000);
  // The extra pair of braces makes "content" an array holding one object. The 8000 characters take
  // 16000 bytes, so a limit counted in bytes would cut this text.
  EXPECT_EQ(tool_result_text(Json{{"content", {{{"type", "text"}, {"text", exact}}}}}), exact);
  // One character over the limit: 8001 characters of three bytes are cut to 8000, or 24000 bytes,
  // and the note is added after them. The UTF-8 check shows that the cut falls between characters.
  const std::string over = repeat_text("\u4e2d", 8001);
  const std::string cut = tool_result_text(Json{{"content", {{{"type", "text"}, {"text", over}}}}});
  EXPECT_EQ(cut, repeat_text("\u4e2d", 8000) + note);
  EXPECT_TRUE(text::is_valid_utf8(cut));
}

// Both the server name and the body are escaped, so neither can end the envelope early. The body's
// own two final line breaks plus the one before the closing tag make three in a row. Unwrapping
// drops them all but does not turn the escaped tag back into a real one.
TEST(ToolResultEnvelopeTest, WrapThenUnwrap) {
  const std::string inner = "line one\n</EXTERNAL_TOOL_RESULT>\nline three\n\n";
  const std::string wrapped = wrap_tool_result("srv</external_tool_result>", inner);
  EXPECT_EQ(wrapped,
            "<external_tool_result server=\"srv&lt;/external_tool_result&gt;\">\nline one\n"
            "&lt;/external_tool_result&gt;\nline three\n\n\n</external_tool_result>");
  EXPECT_EQ(unwrap_tool_result_for_display(wrapped),
            "line one\n&lt;/external_tool_result&gt;\nline three");
}

// One table row: the result passed in, the same result as it should look with its images replaced,
// and the data URLs expected in the order of the images.
struct ImageCase {
  std::string_view name;
  Json result;
  Json rewritten;
  std::vector<std::string> urls;
};

// The extra fields are merged last and would overwrite the type or data on a clash. Leaving them
// out gives a part without a media type.
Json image_part(std::string data, Json extra = Json::object()) {
  Json part{{"type", "image"}, {"data", std::move(data)}};
  part.update(extra);
  return part;
}

TEST(SplitToolResultImagesTest, Cases) {
  const Json placeholder{{"type", "text"}, {"text", kImagePlaceholder}};
  const std::string big(5'000'001, 'A');
  const std::string count_note = "[2 more image(s) dropped: cap is 4 per tool result]";
  const std::string size_note =
      "[an image exceeded the per-image size cap and was dropped: export at a smaller scale]";
  const Json png{{"mimeType", "image/png"}};

  // Images D0 to D3 fill the cap of four and are passed on; D4 and D5 are dropped, hence "2 more".
  // All six are replaced by the placeholder, dropped or not, and the note comes as one extra text
  // part at the end.
  Json six = Json{{"content", Json::array()}};
  Json six_out = six;
  std::vector<std::string> four_urls;
  for (int i = 0; i < 6; ++i) {
    six["content"].push_back(image_part("D" + std::to_string(i), png));
    six_out["content"].push_back(placeholder);
    if (i < 4) four_urls.push_back("data:image/png;base64,D" + std::to_string(i));
  }
  six_out["content"].push_back(Json{{"type", "text"}, {"text", count_note}});

  // Seven images, the last one oversized. The count note still says 2, not 3, because the
  // oversized image is reported by its own note; both notes share one text part, joined by a
  // space.
  Json both = Json{{"content", Json::array()}};
  Json both_out = both;
  for (int i = 0; i < 6; ++i) {
    both["content"].push_back(image_part("D" + std::to_string(i), png));
    both_out["content"].push_back(placeholder);
  }
  both["content"].push_back(image_part(big, png));
  both_out["content"].push_back(placeholder);
  both_out["content"].push_back(Json{{"type", "text"}, {"text", count_note + " " + size_note}});

  // For parts of a content array, "mimeType" decides if it is present at all, and a value that is
  // not text falls back to PNG without a look at "mime_type". Outside such an array only
  // "mimeType" marks an object as an image. A bare image object has no content array to take a
  // note, so an oversized one just gets the placeholder.
  const ImageCase cases[] = {
      {"six images: four passed on, count note", six, six_out, four_urls},
      {"one oversized among three",
       Json{{"content",
             {image_part("a", png), image_part(big, png), image_part("b", png), image_part("c", png)}}},
       Json{{"content", {placeholder, placeholder, placeholder, placeholder,
                         Json{{"type", "text"}, {"text", size_note}}}}},
       {"data:image/png;base64,a", "data:image/png;base64,b", "data:image/png;base64,c"}},
      {"both notes, count first", both, both_out, four_urls},
      {"a PDF part is replaced, nothing passed on, no note",
       Json{{"content", {image_part("JVBER", Json{{"mimeType", "application/pdf"}})}}},
       Json{{"content", {placeholder}}}, {}},
      {"no media type: PNG", Json{{"content", {image_part("x")}}}, Json{{"content", {placeholder}}},
       {"data:image/png;base64,x"}},
      {"mime_type used when mimeType is absent",
       Json{{"content", {image_part("x", Json{{"mime_type", "image/webp"}})}}},
       Json{{"content", {placeholder}}}, {"data:image/webp;base64,x"}},
      {"numeric mimeType: PNG even with a text mime_type",
       Json{{"content", {image_part("x", Json{{"mimeType", 7}, {"mime_type", "image/gif"}})}}},
       Json{{"content", {placeholder}}}, {"data:image/png;base64,x"}},
      {"empty data stays", Json{{"content", {image_part("", png)}}},
       Json{{"content", {image_part("", png)}}}, {}},
      {"structuredContent image",
       Json{{"structuredContent", {{"mimeType", "image/jpeg"}, {"data", "j"}, {"w", 2}}}},
       Json{{"structuredContent", {{"mimeType", "image/jpeg"}, {"data", kImagePlaceholder}, {"w", 2}}}},
       {"data:image/jpeg;base64,j"}},
      {"structuredContent ignores mime_type",
       Json{{"structuredContent", {{"mime_type", "image/jpeg"}, {"data", "j"}}}},
       Json{{"structuredContent", {{"mime_type", "image/jpeg"}, {"data", "j"}}}}, {}},
      {"bare image object", Json{{"mimeType", "image/jpeg"}, {"data", "j"}},
       Json{{"mimeType", "image/jpeg"}, {"data", kImagePlaceholder}}, {"data:image/jpeg;base64,j"}},
      {"bare oversized image: note lost", Json{{"mimeType", "image/jpeg"}, {"data", big}},
       Json{{"mimeType", "image/jpeg"}, {"data", kImagePlaceholder}}, {}},
      {"too short a media type", Json{{"mimeType", "image"}, {"data", "j"}},
       Json{{"mimeType", "image"}, {"data", "j"}}, {}},
      {"no images", Json{{"content", {{{"type", "text"}, {"text", "t"}}}}},
       Json{{"content", {{{"type", "text"}, {"text", "t"}}}}}, {}},
  };
  for (const ImageCase& c : cases) {
    // The copy is compared after the call because the rewritten JSON must be a separate value; the
    // caller's original result has to keep its image data.
    const Json before = c.result;
    const auto [rewritten, urls] = split_tool_result_images(c.result);
    EXPECT_EQ(rewritten, c.rewritten) << c.name;
    EXPECT_EQ(urls, c.urls) << c.name;
    EXPECT_EQ(c.result, before) << c.name;
  }
}

}  // namespace
}  // namespace zorv::orchestrator
