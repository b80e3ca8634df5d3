/*
 * Turns the JSON arguments of the template tools into Selection records, hands them to
 * carousel_templates and shapes the results as JSON. A Selection is built in one of two ways:
 * page_selection picks the known edit fields out of an entry of `pages`, while
 * template_editor_selection takes a whole `selection` object and sets its ids. The library calls
 * return a value or an error, and the handlers throw that error on unchanged. Rendering goes in
 * stages: check the arguments, render the pages, then either answer the preview or compare sizes,
 * save the files and store the deck. The files exist before the deck that names them, so the
 * export carries its own clean-up.
 */
#include "looks/carousel_template_tools.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel/records.hpp"
#include "carousel/slides.hpp"
#include "carousel_templates/editor_document.hpp"
#include "carousel_templates/extract.hpp"
#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/selection.hpp"
#include "carousel_templates/thumbnails.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "registry/assets_save.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace {

// A missing key, the string "true" and the number 1 all count as no. The type test must come
// first, because get<bool> throws on any other type.
bool asks(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Only the JSON value false turns a default-on choice off.
bool refuses(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && !it->get<bool>();
}

// Limits the entries of `pages`. One page can give several frames, so frames have a limit of their
// own. The error texts spell out 30 themselves and must change together with these constants.
constexpr std::size_t kMaxPages = 30;
constexpr std::size_t kMaxFrames = 30;
// The edit fields a page object hands to its Selection; `slice_index` is not read: every page is
// rendered whole.
constexpr const char* kEditFields[] = {"replacements", "image_replacements", "layer_edits",
                                       "block_edits",  "added_layers",       "groups",
                                       "layer_copies", "image_crops"};

// Copies just the edit fields that are present, so other keys of the entry do not reach the record
// reader. The entry's own pack id wins over the default; with neither, pack_id is an empty string
// and is not refused here.
carousel_templates::Selection page_selection(const nlohmann::json& entry,
                                             const std::string& default_pack) {
  const std::optional<std::string> page_id = first_party_mcp::arg_str(entry, "page_id");
  if (!page_id) throw carousel_templates::invalid("page_id required.");
  nlohmann::json fields = nlohmann::json::object();
  fields["pack_id"] = first_party_mcp::arg_str(entry, "pack_id").value_or(default_pack);
  fields["page_id"] = *page_id;
  for (const char* key : kEditFields) {
    // A null is copied as null, so the record reader sees it instead of taking the field for
    // absent.
    if (const auto it = entry.find(key); it != entry.end()) fields[key] = *it;
  }
  return json::from_value_or_throw<carousel_templates::Selection>(fields);
}

// JSON text cannot hold raw PNG bytes; base64 makes them plain ASCII at about four characters for
// three bytes.
std::string data_url(std::string_view png) {
  return "data:image/png;base64," + hash::base64_encode(png);
}

}  // namespace

// Only the editable branch resolves the project, so a manifest, a thumbnail or the image slots can
// be had without one.
nlohmann::json h_get_carousel_template(const nlohmann::json& args) {
  const std::optional<std::string> pack_id = first_party_mcp::arg_str(args, "pack_id");
  if (!pack_id) throw carousel_templates::invalid("pack_id required.");
  const std::optional<std::string> page_id = first_party_mcp::arg_str(args, "page_id");
  if (!page_id) {
    auto manifest = carousel_templates::get(*pack_id);
    if (!manifest) throw manifest.error();
    return carousel_templates::manifest_value(*manifest);
  }
  if (asks(args, "thumbnail")) {
    auto thumb = carousel_templates::thumbnail(*pack_id, *page_id);
    if (!thumb) throw thumb.error();
    return std::move(*thumb);
  }
  if (asks(args, "editable")) {
    // Read before the project is resolved, so a malformed selection is the error reported when
    // both are wrong.
    const carousel_templates::Selection selection = template_editor_selection(args, *pack_id, *page_id);
    const std::string project = first_party_mcp::resolve_project(args);
    auto document = carousel_templates::editor_document_with_image_slots(selection, project,
                                                                          !refuses(args, "include_image_slots"));
    if (!document) throw document.error();
    nlohmann::json out = std::move(*document);
    // The document is built in full and the key dropped afterwards: this shortens the answer, not
    // the work.
    if (refuses(args, "include_svg")) out.erase("svg");
    return out;
  }
  auto slots = carousel_templates::image_slots(*pack_id, *page_id);
  if (!slots) throw slots.error();
  return nlohmann::json{{"image_slots", carousel_templates::to_json(*slots)}};
}

nlohmann::json h_render_carousel_template(const nlohmann::json& args) {
  const std::string project = first_party_mcp::resolve_project(args);
  const std::string default_pack = first_party_mcp::arg_str(args, "pack_id").value_or("");
  const auto pages = args.find("pages");
  // The tests run in this order for a reason: the iterator must be valid before it is read, and
  // size() counts pages only once the value is known to be an array.
  if (pages == args.end() || !pages->is_array() || pages->empty() || pages->size() > kMaxPages) {
    throw carousel_templates::invalid("Choose between 1 and 30 template pages.");
  }
  const auto preview_arg = args.find("preview");
  // Writing files takes a real JSON false: the string "false" or the number 0 still gives a
  // preview.
  const bool preview =
      preview_arg == args.end() || !preview_arg->is_boolean() || preview_arg->get<bool>();
  if (preview && pages->size() != 1) {
    throw carousel_templates::invalid("Preview accepts one source page at a time.");
  }
  // Stays empty for a preview. The export dereferences it further down and relies on this check
  // having thrown otherwise.
  std::optional<std::string> title;
  if (!preview) {
    title = first_party_mcp::arg_str(args, "title");
    if (!title) throw carousel_templates::invalid("Export requires a carousel title.");
  }

  // One selection per page (slice 0), and one rendered pair per frame: the page's selection with
  // the frame's position within its page as its slice index.
  static const nlohmann::json kNoKeys = nlohmann::json::object();
  const float scale = preview ? 1.0F / 3.0F : 1.0F;
  std::vector<carousel_templates::Selection> selections;
  std::vector<carousel_templates::Selection> pair_selections;
  std::vector<carousel_templates::Frame> frames;
  for (const nlohmann::json& entry : *pages) {
    // Both arms are const lvalues, so the conditional yields a reference and the entry is not
    // copied.
    selections.push_back(page_selection(entry.is_object() ? entry : kNoKeys, default_pack));
    // Exported frames are kept as the deck's files; a preview's are shown and let go.
    auto rendered = carousel_templates::render_scaled(
        selections.back(), project, scale,
        preview ? carousel_templates::FramePng::Fast : carousel_templates::kKeptFramePng);
    if (!rendered) throw rendered.error();
    // `pair_selections` and `frames` grow in step and share their index. Pages of 3 and 2 frames
    // give 2 selections but 5 pairs, with slice indexes 0, 1, 2, 0, 1.
    for (std::size_t i = 0; i < rendered->size(); ++i) {
      pair_selections.push_back(selections.back());
      pair_selections.back().slice_index = i;
      frames.push_back(std::move((*rendered)[i]));
    }
    // Tested inside the loop so that a request that is too large stops here rather than rendering
    // its remaining pages.
    if (frames.size() > kMaxFrames) {
      throw carousel_templates::invalid("A carousel can export at most 30 slides at once.");
    }
  }

  if (preview) {
    const carousel_templates::Selection& shown = selections.front();
    auto slots = carousel_templates::image_slots(shown.pack_id, shown.page_id);
    if (!slots) throw slots.error();
    nlohmann::json listed = nlohmann::json::array();
    for (const carousel_templates::Frame& f : frames) {
      listed.push_back({{"height", f.height}, {"src", data_url(f.png)}, {"width", f.width}});
    }
    return nlohmann::json{{"frames", std::move(listed)},
                          {"image_slots", carousel_templates::to_json(*slots)}};
  }

  // Every frame of a deck has the size of the first, compared as "W:H" text, before any file.
  const auto aspect_of = [](const carousel_templates::Frame& f) {
    return std::to_string(f.width) + ":" + std::to_string(f.height);
  };
  // Pixel sizes are compared, not ratios: 1080:1350 and 540:675 differ although the shape is the
  // same. This text is also the aspect stored with the deck. The empty test guards front(), which
  // is undefined on an empty vector.
  const std::string aspect = frames.empty() ? std::string() : aspect_of(frames.front());
  for (const carousel_templates::Frame& f : frames) {
    if (aspect_of(f) != aspect) {
      throw carousel_templates::invalid("All pages in a carousel must use the same dimensions.");
    }
  }

  // Any failure once a frame is saved removes every file this call saved, so that no image of a
  // deck that was never written stays among the project's assets.
  std::vector<std::filesystem::path> saved;
  // The error_code overload of remove reports a failure instead of throwing, so one stubborn file
  // neither ends the loop nor replaces the exception being handled.
  const auto remove_saved = [&] {
    for (const std::filesystem::path& path : saved) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  std::vector<carousel::NewSlide> slides;
  carousel::Carousel deck;
  try {
    const auto hook = template_export_save_hook.value_or({});
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::string name = "template-" + ids::uuid_v4() + ".png";
      // Runs before the save: a hook that throws at position 2 leaves two saved files for the
      // clean-up.
      if (hook) hook(i);
      const std::string& png = frames[i].png;
      saved.emplace_back(registry::save_asset_with_name(
          project, name, std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size())));
      // `png` is a reference to this string, so the image bytes must not be read below this line.
      frames[i].png = std::string();
      carousel::NewSlide slide;
      slide.kind = "image";
      slide.asset_filename = registry::filter_asset_name(name);
      slide.status = "ready";
      // Ties the slide to its page, edits and slice, from which render_carousel_slides can render
      // it again.
      slide.template_ = std::move(pair_selections[i]);
      slides.push_back(std::move(slide));
    }
    const carousel::TemplateDocument document{1, std::move(selections)};
    // Stays inside the try so that a deck the store refuses takes its files with it.
    deck = carousel::save_template_document(project, first_party_mcp::arg_str(args, "carousel_id"),
                                            first_party_mcp::arg_str(args, "expected_updated_at"), *title, aspect,
                                            document, slides);
  } catch (...) {
    remove_saved();
    throw;
  }
  // Built outside the try on purpose: the stored deck now refers to the files, so an error from
  // here on must not delete them.
  return nlohmann::json{{"carouselId", deck.id}, {"carousel", carousel::to_value(deck)}, {"rendered", true}};
}

// The ids are written after the copy, so any ids inside `selection` are overwritten. Unlike
// page_selection, this passes the caller's other keys to the record reader as well.
carousel_templates::Selection template_editor_selection(const nlohmann::json& args, std::string_view pack_id,
                                                        std::string_view page_id) {
  nlohmann::json fields = nlohmann::json::object();
  if (const auto it = args.find("selection"); it != args.end()) {
    if (!it->is_object()) throw carousel_templates::invalid("Invalid template selection.");
    fields = *it;
  }
  fields["pack_id"] = std::string(pack_id);
  fields["page_id"] = std::string(page_id);
  return json::from_value_or_throw<carousel_templates::Selection>(fields);
}

nlohmann::json h_extract_carousel_template_image(const nlohmann::json& args) {
  const std::optional<std::string> pack_id = first_party_mcp::arg_str(args, "pack_id");
  if (!pack_id) throw carousel_templates::invalid("pack_id required.");
  const std::optional<std::string> page_id = first_party_mcp::arg_str(args, "page_id");
  if (!page_id) throw carousel_templates::invalid("page_id required.");
  const std::optional<std::string> slot_id = first_party_mcp::arg_str(args, "image_slot_id");
  if (!slot_id) throw carousel_templates::invalid("image_slot_id required.");
  // Reads `selection` just as the editable branch of h_get_carousel_template does, so a caller can
  // send the same object to both.
  const carousel_templates::Selection selection = template_editor_selection(args, *pack_id, *page_id);
  const std::string project = first_party_mcp::resolve_project(args);
  auto extracted = carousel_templates::extract_image(selection, *slot_id, project);
  if (!extracted) throw extracted.error();
  return std::move(*extracted);
}

}  // namespace zorv::looks
