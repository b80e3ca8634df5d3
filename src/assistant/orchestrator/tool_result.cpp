/*
 * Turns a tool's JSON result into bounded text and separates embedded images from it. The split
 * works on a copy: each image it finds is offered to a collector, which builds data URLs within a
 * size and a count limit, and its data gives way to a placeholder. The text function then picks
 * structured content, the joined text items or the whole result. Run the split first if image data
 * should stay out of the text.
 */
#include "orchestrator/tool_result.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::orchestrator {

namespace {

using Json = nlohmann::json;

// Appended after the cut, so a truncated text is longer than the limit by the length of this note.
constexpr std::string_view kTruncationNote = "\n[truncated at 8000 chars: narrow the query]";
constexpr std::string_view kDefaultImageType = "image/png";
constexpr std::string_view kSizeLimitNote =
    " [an image exceeded the per-image size cap and was dropped: export at a smaller scale]";

bool tool_result_is_image_type(std::string_view media_type) {
  return media_type.size() >= 6 && media_type.starts_with("image/");
}

bool tool_result_has_data(const Json& object) {
  const auto data = object.find("data");
  return data != object.end() && data->is_string() && !data->get_ref<const std::string&>().empty();
}

// An object that is an image by its own "mimeType" (no default) and "data".
bool tool_result_is_image_object(const Json& object) {
  if (!object.is_object() || !tool_result_has_data(object)) return false;
  const auto type = object.find("mimeType");
  return type != object.end() && type->is_string() &&
         tool_result_is_image_type(type->get_ref<const std::string&>());
}

Json tool_result_placeholder_part() {
  return Json{{"type", "text"}, {"text", kImagePlaceholder}};
}

struct ImageCollector {
  std::vector<std::string> urls;
  std::size_t dropped = 0;
  bool oversized = false;

  void offer(std::string_view media_type, const std::string& data) {
    if (!tool_result_is_image_type(media_type)) return;
    // The size is that of the encoded string, not of the decoded image. It is tested before the
    // count, so an oversized image takes no slot and is not counted as dropped.
    if (data.size() > kToolResultImageBytes) {
      oversized = true;
    } else if (urls.size() >= kToolResultImageLimit) {
      ++dropped;
    } else {
      std::string url = "data:";
      url += media_type;
      url += ";base64,";
      url += data;
      urls.push_back(std::move(url));
    }
  }
};

}  // namespace

std::string tool_result_text(const Json& result) {
  std::string out;
  const bool is_object = result.is_object();
  if (is_object && result.contains("structuredContent")) {
    out = json::dump_compact(result.at("structuredContent"));
  } else if (const auto content = is_object ? result.find("content") : result.end();
             is_object && content != result.end() && content->is_array()) {
    bool first = true;
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      const auto part = item.find("text");
      if (part == item.end() || !part->is_string()) continue;
      // The flag is used instead of testing for empty output, so an empty first item still gets
      // its separator: "" and "a" give "\na".
      if (!first) out += '\n';
      out += part->get_ref<const std::string&>();
      first = false;
    }
  } else {
    out = json::dump_compact(result);
  }
  // Catches a content array without text items, or with blank ones only: the whole result is
  // dumped so that the reader still gets something.
  if (text::trim(out).empty()) out = json::dump_compact(result);
  // The limit counts characters, not bytes, so multi-byte text may take more bytes than the limit.
  if (text::char_count(out) > kToolResultTextLimit) {
    std::string cut(text::cut_to_chars(out, kToolResultTextLimit));
    cut += kTruncationNote;
    return cut;
  }
  return out;
}

std::pair<Json, std::vector<std::string>> split_tool_result_images(const Json& result) {
  Json out = result;
  ImageCollector images;
  if (!out.is_object()) return {std::move(out), {}};

  const auto content = out.find("content");
  const bool content_is_array = content != out.end() && content->is_array();
  if (content_is_array) {
    for (Json& part : *content) {
      if (!part.is_object()) continue;
      const auto type = part.find("type");
      if (type == part.end() || *type != "image" || !tool_result_has_data(part)) continue;
      // "mimeType" when present, else "mime_type"; a chosen key that holds no text means PNG.
      auto media = part.find("mimeType");
      if (media == part.end()) media = part.find("mime_type");
      const std::string media_type = media != part.end() && media->is_string()
                                         ? media->get<std::string>()
                                         : std::string(kDefaultImageType);
      images.offer(media_type, part.at("data").get_ref<const std::string&>());
      // Must follow the offer, which still reads the data string inside this part. The part is
      // replaced even when the collector refuses the image, so its data does not stay in the
      // result.
      part = tool_result_placeholder_part();
    }
  }
  if (const auto structured = out.find("structuredContent");
      structured != out.end() && tool_result_is_image_object(*structured)) {
    images.offer(structured->at("mimeType").get_ref<const std::string&>(),
                 structured->at("data").get_ref<const std::string&>());
    (*structured)["data"] = kImagePlaceholder;
  }
  // The result itself counts as an image only when it has neither content nor structured content.
  // Just its data is replaced; its other keys stay.
  if (content == out.end() && !out.contains("structuredContent") &&
      tool_result_is_image_object(out)) {
    images.offer(out.at("mimeType").get_ref<const std::string&>(),
                 out.at("data").get_ref<const std::string&>());
    out["data"] = kImagePlaceholder;
  }

  std::string note;
  if (images.dropped > 0) {
    note += " [" + std::to_string(images.dropped) + " more image(s) dropped: cap is " +
            std::to_string(kToolResultImageLimit) + " per tool result]";
  }
  if (images.oversized) note += kSizeLimitNote;
  // The notes need a content array to go into; for other shapes the limits still apply but no note
  // is added. Each note starts with a space that separates the two when both occur, and the trim
  // removes the leading one.
  if (!note.empty() && content_is_array) {
    out["content"].push_back(Json{{"type", "text"}, {"text", std::string(text::trim(note))}});
  }
  return {std::move(out), std::move(images.urls)};
}

}  // namespace zorv::orchestrator
