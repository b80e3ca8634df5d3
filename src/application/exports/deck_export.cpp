/*
 * Gathers images from a Look, a board group or a list of board nodes as DeckItem values and turns
 * them into a PDF with a cover in front. export_deck settles its arguments first, prechecks the
 * bytes of each asset, then decodes, draws and encodes page after page through a PdfWriter. One
 * `skip` slot per item carries the reason an image is left out, and it is shared by the precheck,
 * the drawing loop and the final report. Page labels contain the total, so a pass in which an
 * image fails to decode is dropped and begun again without it. The drawing helpers work on plain
 * rasters and strings and keep no state.
 */
#include "exports/deck_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board_render/markup.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/rasterize.hpp"
#include "board_render/text_slides.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "directions/directions_store.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp::deck {

// Inside `deck`, so that none of these names meets another handler's in a unity batch.
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using board_render::Raster;

constexpr std::string_view kNeedsSource =
    "export_deck needs something to put in the deck: pass lookId (a Look's rendered outputs), groupId (a board "
    "group, in canvas order), or nodeIds (an explicit ordered list).";
constexpr std::string_view kNoNodeImage = "None of those nodeIds carry an image - call get_children for the ids.";
constexpr std::string_view kNeedsTitle = "A deck cover needs a title - pass title.";
constexpr std::string_view kAllFailed =
    "Every image in this selection failed to load - nothing was written rather than emitting a deck of blank "
    "slides.";
constexpr std::string_view kPathShaped = "path-shaped name - not a file in this file's Assets.";
constexpr std::string_view kNotOnDisk = "not on disk under images/.";
constexpr std::string_view kNote =
    "A 16:9 deck: cover, then one image per slide in the order given. Captions are the ones the assets already "
    "carried.";
// The same colour as kBackground (10, 10, 10), spelled for SVG. The two must change together, or
// the drawn slide and the background handed to the rasteriser would differ.
constexpr std::string_view kBackgroundText = "#0a0a0a";

// The image box, the logo box and the text of the pages, in page pixels.
constexpr double kBoxLeft = 96, kBoxTop = 96, kBoxWidth = 1728, kBoxHeight = 776;
// The logo band runs from y 811.2 to 907.2. A logo that fits with less height is centred in it by
// cover_page, while its left edge stays at 173.
constexpr double kLogoLeft = 173, kLogoBandTop = 811.2, kLogoWidth = 400, kLogoHeight = 96;
// The image box ends at y 872, so a first baseline at 937 keeps 30 pixel text clear of it, and a
// second line at 973 is still inside the 1080 pixel page.
constexpr int kCaptionLeft = 96, kTextBaseline = 937, kCaptionStep = 36, kLabelRight = 1824, kFontSize = 30;
constexpr std::string_view kCaptionFill = "#a1a1aa";
constexpr std::string_view kLabelFill = "#52525b";
// The window is one character wider than a line, so that a blank at index 99 can end a full line
// of 99. The cut line leaves room for the one-character ellipsis, which keeps a shortened line
// within 99 as well.
constexpr std::size_t kWindow = 100, kMaxLine = 99, kCutLine = 98, kMaxLines = 2;

// `asset` is a bare file name looked up under the project's images folder. `caption` is empty for
// the renders of a Look, which bring none.
struct DeckItem {
  std::string asset;
  std::string caption;
};

// The first of the keys holding a string that is not blank, trimmed.
std::optional<std::string> text_arg(const Json& a, std::initializer_list<std::string_view> keys) {
  // The order of the keys decides, and a blank or non-string value does not end the search: lookId
  // "  " with look_id "a" gives "a".
  for (const std::string_view key : keys) {
    const auto it = a.find(key);
    if (it == a.end() || !it->is_string()) continue;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Asset names are appended to the images folder, so a separator or a double dot could lead the
// lookup out of it. The test is on the text alone, which means that "a..b.png" is refused too.
bool path_shaped(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

// The span borrows the string's buffer, so the string must outlive it and stay unchanged while it
// is in use.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<DeckItem> look_items(std::string_view project_id, const std::string& look_id) {
  directions_store::DirectionArtifact look;
  try {
    look = directions_store::get_direction(project_id, look_id);
  } catch (const AppError&) {
    // Any AppError from the store ends as this 404, with its own status and message dropped. Other
    // exceptions pass through.
    throw AppError::client(404, fmt::format("Look \"{}\" not found in this file - call list_looks for the ids.", look_id));
  }
  if (look.renders.empty()) {
    throw AppError::client(400, fmt::format("Look \"{}\" has no rendered outputs yet - run render_look first. An "
                                            "empty deck is not the deliverable.",
                                            look.name));
  }
  std::vector<DeckItem> items;
  items.reserve(look.renders.size());
  // Renders keep their stored order. An empty name is not filtered here: precheck turns it away
  // later and it shows up under `skipped`.
  for (const std::string& render : look.renders) items.push_back({render, ""});
  return items;
}

std::vector<DeckItem> group_items(const board::Board& board, const std::string& group_id) {
  // Pointers into the caller's board, so that sorting moves no items. The returned DeckItems own
  // their strings and may outlive the board.
  std::vector<const board::BoardItem*> members;
  for (const board::BoardItem& item : board.items) {
    if (item.group_id && *item.group_id == group_id && item.src && !text::trim(*item.src).empty()) {
      members.push_back(&item);
    }
  }
  if (members.empty()) {
    throw AppError::client(404, fmt::format("No images are grouped under \"{}\" - call get_children for the group "
                                            "ids, or organize_board to file the references into one.",
                                            group_id));
  }
  // Canvas order; positions are finite, so every pair compares.
  std::ranges::stable_sort(members, [](const board::BoardItem* l, const board::BoardItem* r) {
    // Rows come first, then columns, both compared as floats. Items at (300, 10), (50, 10) and (0,
    // 200) come out with x 50, 300, 0. Exact ties keep the board's order, because the sort is
    // stable.
    const float ly = l->y, ry = r->y;
    if (ly != ry) return ly < ry;
    return static_cast<float>(l->x) < static_cast<float>(r->x);
  });
  std::vector<DeckItem> items;
  items.reserve(members.size());
  for (const board::BoardItem* item : members) {
    items.push_back({std::string(text::trim(*item->src)), item_caption(*item)});
  }
  return items;
}

std::vector<DeckItem> node_items(const board::Board& board, const std::vector<std::string>& ids, Json& missing) {
  std::vector<DeckItem> items;
  // The order of the ids is the order of the slides, and an id given twice makes two slides. Ids
  // that yield no image go to `missing`, but when no id yields one the call throws and that list
  // is not returned.
  for (const std::string& id : ids) {
    const auto it = std::ranges::find(board.items, id, &board::BoardItem::id);
    if (it == board.items.end()) {
      missing.push_back(id);
    } else if (it->src && !text::trim(*it->src).empty()) {
      items.push_back({std::string(text::trim(*it->src)), item_caption(*it)});
    } else {
      missing.push_back(id + " (carries no image)");
    }
  }
  if (items.empty()) throw AppError::client(404, std::string(kNoNodeImage));
  return items;
}

// The client's trimmed name, or "" when the project has none or it cannot be read.
std::string project_client(const types::Project& project) {
  // A client_id that matches no client also falls through to the empty string, which leaves the
  // cover with the date alone.
  if (!project.client_id) return {};
  try {
    const auto registry = registry::load_registry_shared();
    for (const types::Client& client : registry->clients) {
      if (client.id == *project.client_id) return std::string(text::trim(client.name));
    }
  } catch (const AppError&) {
    // An unreadable registry leaves the subtitle without a client.
  }
  return {};
}

// The file of a deck item, checked as far as possible without decoding it: the reason it will
// be skipped, or nothing when it may load.
std::optional<std::string> precheck(const fs::path& images, const DeckItem& item) {
  // The name is tested before it is joined to the folder, so a path-shaped name never reaches the
  // disk.
  if (item.asset.empty() || path_shaped(item.asset)) return std::string(kPathShaped);
  const auto bytes = fsutil::read_file_bytes(images / item.asset);
  if (!bytes) return std::string(kNotOnDisk);
  try {
    // A refusal becomes the text of the reason instead of leaving the function, so one bad image
    // does not stop the deck.
    board_render::check_image_bytes(as_bytes(*bytes));
  } catch (const AppError& e) {
    return e.message();
  }
  return std::nullopt;
}

// The decoded picture of a deck item, or the reason it is skipped.
std::expected<Raster, std::string> load_image(const fs::path& images, const DeckItem& item) {
  // The name and the file are checked again because each drawing pass reads from disk anew, and a
  // file that passed precheck may be gone by then.
  if (item.asset.empty() || path_shaped(item.asset)) return std::unexpected(std::string(kPathShaped));
  const auto bytes = fsutil::read_file_bytes(images / item.asset);
  if (!bytes) return std::unexpected(std::string(kNotOnDisk));
  try {
    return board_render::raster_from_image_bytes(as_bytes(*bytes), kBackground);
  } catch (const AppError& e) {
    return std::unexpected(e.message());
  }
}

// `y` is the text baseline, and end anchoring makes `x` the right edge, so labels of different
// widths line up. `fill` lands in a quoted attribute while esc_xml leaves quotes alone, so it must
// not contain any; the callers pass colour constants.
void append_text(std::string& svg, int x, int y, std::string_view fill, bool end_anchored, std::string_view text) {
  fmt::format_to(std::back_inserter(svg), "<text x=\"{}\" y=\"{}\" font-size=\"{}\"{} fill=\"{}\">", x, y, kFontSize,
                 end_anchored ? " text-anchor=\"end\"" : "", esc_xml(fill));
  svg += esc_xml(text);
  svg += "</text>";
}

}  // namespace

std::string item_caption(const types::BoardItem& item) {
  // Only the first note is considered. When it is blank the caption comes from `text`, even if a
  // later note has something to say.
  if (!item.notes.empty()) {
    const std::string_view note = text::trim(item.notes.front().text);
    if (!note.empty()) return std::string(note);
  }
  if (item.text) return std::string(text::trim(*item.text));
  return {};
}

std::vector<std::string> wrap_caption(std::string_view caption) {
  // The words joined by single blanks, as code points.
  std::vector<char32_t> chars;
  // A blank is stored only when a new word begins after an earlier one, so white space at either
  // end leaves nothing and `chars` neither starts nor ends with a blank.
  bool in_word = false;
  for (std::size_t pos = 0; pos < caption.size();) {
    const char32_t c = text::next_code_point(caption, pos);
    if (text::is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && !chars.empty()) chars.push_back(U' ');
    in_word = true;
    chars.push_back(c);
  }
  // Blanks at the end of the slice are dropped before encoding. This matters for the cut at 98,
  // which can land just after a blank and would otherwise leave a gap before the ellipsis.
  auto to_text = [&](std::size_t from, std::size_t count) {
    while (count > 0 && text::is_white_space(chars[from + count - 1])) --count;
    std::string out;
    for (std::size_t k = from; k < from + count; ++k) text::append_utf8(out, chars[k]);
    return std::pair{out, count};
  };

  std::vector<std::string> lines;
  std::size_t p = 0;
  std::size_t last_start = 0, last_count = 0;
  while (p < chars.size() && lines.size() < kMaxLines) {
    const std::size_t remaining = chars.size() - p;
    std::size_t cut;
    // Up to 99 remaining characters fit on the line whole. From 100 on a break has to be found.
    if (remaining < kWindow) {
      cut = remaining;
    } else {
      cut = kMaxLine;  // a hard cut inside a word
      // The search runs down from index 99, the character just after a full line, so a word ending
      // exactly there stays whole. Index 0 needs no test, since `p` stands on the start of a word
      // or inside one. A single word of 150 letters has no blank and gives lines of 99 and 51.
      for (std::size_t k = kWindow - 1; k >= 1; --k) {
        if (chars[p + k] == U' ') {
          cut = k;
          break;
        }
      }
    }
    last_start = p;
    last_count = cut;
    lines.push_back(to_text(p, cut).first);
    // A break at a blank leaves `p` on that blank, and the skip after this moves it to the next
    // word. After a hard cut there is usually nothing to skip and the word simply goes on.
    p += cut;
    while (p < chars.size() && chars[p] == U' ') ++p;
    if (remaining < kWindow) break;
  }
  // Both lines are used and text is left over. A second line of 99 loses its last character to the
  // ellipsis, while one of 60 keeps all its characters and has the ellipsis added.
  if (lines.size() == kMaxLines && p < chars.size()) {
    lines.back() = to_text(last_start, std::min(last_count, kCutLine)).first + "…";
  }
  return lines;
}

void blit(Raster& destination, const Raster& source, std::int64_t x, std::int64_t y) {
  // Signed 64-bit sizes let the clipping below subtract negative offsets without wrapping around.
  const auto dw = static_cast<std::int64_t>(destination.width), dh = static_cast<std::int64_t>(destination.height);
  const auto sw = static_cast<std::int64_t>(source.width), sh = static_cast<std::int64_t>(source.height);
  // Four bytes per pixel are assumed throughout. Without this test the row copies could run past a
  // buffer shorter than its stated size.
  if (destination.pixels.size() < static_cast<std::size_t>(dw * dh * 4) ||
      source.pixels.size() < static_cast<std::size_t>(sw * sh * 4)) {
    return;
  }
  // The visible part is worked out in source coordinates. A source 50 wide at x -10 on a
  // destination 100 wide gives columns 10 to 50, and the first of them lands on destination column
  // 10 + (-10) = 0.
  const std::int64_t from_x = std::max<std::int64_t>(0, -x), to_x = std::min(sw, dw - x);
  const std::int64_t from_y = std::max<std::int64_t>(0, -y), to_y = std::min(sh, dh - y);
  // A source wholly outside leaves an empty or reversed range. It has to be caught before the
  // width becomes unsigned, where a negative value would turn into a huge row length.
  if (from_x >= to_x || from_y >= to_y) return;
  const auto row_bytes = static_cast<std::size_t>(to_x - from_x) * 4;
  for (std::int64_t row = from_y; row < to_y; ++row) {
    const std::uint8_t* from = source.pixels.data() + static_cast<std::size_t>((row * sw + from_x) * 4);
    std::uint8_t* to = destination.pixels.data() + static_cast<std::size_t>(((row + y) * dw + from_x + x) * 4);
    std::memcpy(to, from, row_bytes);
  }
}

std::string subtitle(std::string_view client, std::string_view date) {
  std::string out(client);
  if (!client.empty() && !date.empty()) out += " · ";
  out += date;
  return out;
}

std::string esc_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte leaves UTF-8 intact, because the bytes of a multi-byte character never
  // equal these ASCII ones.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::int64_t nearest(double value) { return static_cast<std::int64_t>(std::round(value)); }

Fit fit_into(std::uint32_t width, std::uint32_t height, double box_width, double box_height) {
  // A side of zero counts as one, which keeps the divisions below defined.
  const double w = std::max<std::uint32_t>(width, 1), h = std::max<std::uint32_t>(height, 1);
  // The tighter side decides the scale. A 4000 x 3000 image in 1728 x 776 gets min(0.432, 0.2587),
  // so it becomes 1035 x 776.
  const double s = std::min(box_width / w, box_height / h);
  // Very flat images would round to nothing: 10000 x 1 in the same box scales to a height of 0.17,
  // which is raised to 1.
  auto side = [](double v) { return static_cast<std::uint32_t>(std::max<std::int64_t>(1, nearest(v))); };
  return {side(w * s), side(h * s)};
}

Raster cover_page(std::string_view title, std::string_view subtitle, std::optional<Raster> logo) {
  Raster page = board_render::rasterize_svg(
      board_render::text_slide_svg(title, subtitle, kPageWidth, kPageHeight, kBackgroundText), kBackground, 1.0f);
  if (logo) {
    const Fit fit = fit_into(logo->width, logo->height, kLogoWidth, kLogoHeight);
    // The decoded logo is handed over, and the reset after it drops whatever the optional still
    // holds before the copy.
    const Raster sized = board_render::cover_raster(std::move(*logo), fit.width, fit.height);
    logo.reset();
    // Half of the unused band height goes above the logo. With a fitted height of 60 that is 811.2
    // + 18 = 829.2, so the logo starts at row 829.
    blit(page, sized, nearest(kLogoLeft), nearest(kLogoBandTop + (kLogoHeight - fit.height) / 2));
  }
  return page;
}

std::string page_svg(const std::vector<std::string>& caption_lines, std::string_view label) {
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" fill=\"{2}\"/>",
      kPageWidth, kPageHeight, esc_xml(kBackgroundText));
  // The first caption line shares its baseline with the label on the right, and each further line
  // sits 36 pixels lower. With no lines only the label is drawn.
  for (std::size_t k = 0; k < caption_lines.size(); ++k) {
    append_text(svg, kCaptionLeft, kTextBaseline + kCaptionStep * static_cast<int>(k), kCaptionFill, false,
                caption_lines[k]);
  }
  append_text(svg, kLabelRight, kTextBaseline, kLabelFill, true, label);
  svg += "</svg>";
  return svg;
}

Raster image_page(Raster image, std::string_view caption, std::string_view label) {
  // Fitted first, so that the decoded picture is gone before the page raster is made.
  const Fit fit = fit_into(image.width, image.height, kBoxWidth, kBoxHeight);
  const Raster sized = board_render::cover_raster(std::move(image), fit.width, fit.height);
  Raster page = board_render::rasterize_svg(page_svg(wrap_caption(caption), label), kBackground, 1.0f);
  // The picture is centred both ways in its box. A fitted 1035 x 776 image goes to x (1728 - 1035)
  // / 2 + 96 = 442.5, taken to 443, and y 96.
  blit(page, sized, nearest((kBoxWidth - fit.width) / 2 + kBoxLeft), nearest((kBoxHeight - fit.height) / 2 + kBoxTop));
  return page;
}

namespace {

Json export_deck(const Json& args) {
  // Arguments that are not an object are treated as an empty one, so the lookups below work on an
  // object in either case.
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;

  const std::string project_id = resolve_project(a);
  const fs::path images = fs::path(registry::project_dir_str(project_id)) / "images";
  const types::Project project = registry::get_project(project_id);

  std::vector<DeckItem> items;
  Json missing = Json::array();
  std::string source;
  std::vector<std::string> node_ids;
  // Elements that are not strings are dropped without a report. The list is used only when neither
  // a Look nor a group is named.
  if (const auto it = a.find("nodeIds"); it != a.end() && it->is_array()) {
    for (const Json& element : *it) {
      if (element.is_string()) node_ids.push_back(element.get<std::string>());
    }
  }
  // The sources are not combined: with both a lookId and nodeIds the ids are ignored and `missing`
  // stays empty, since only node_items fills it.
  if (const auto look = text_arg(a, {"lookId", "look_id"})) {
    items = look_items(project_id, *look);
    source = "look";
  } else if (const auto group = text_arg(a, {"groupId", "group_id"})) {
    items = group_items(board::load_board(project_id), *group);
    source = "group";
  } else if (!node_ids.empty()) {
    items = node_items(board::load_board(project_id), node_ids, missing);
    source = "nodes";
  } else {
    throw AppError::client(400, std::string(kNeedsSource));
  }

  // A blank title argument counts as not given, so the project's own title takes over before the
  // call is refused.
  std::string title = text_arg(a, {"title"}).value_or(std::string(text::trim(project.title)));
  if (title.empty()) throw AppError::client(400, std::string(kNeedsTitle));
  const std::string client = text_arg(a, {"client"}).value_or(project_client(project));
  const std::string date = text_arg(a, {"date"}).value_or("");
  const std::string cover_line = subtitle(client, date);

  const std::optional<std::string> logo = text_arg(a, {"logo", "logoAsset"});
  std::string logo_bytes;
  if (logo) {
    if (path_shaped(*logo)) {
      throw AppError::client(400, fmt::format("logo \"{}\" is path-shaped - pass the name of an image already in "
                                              "this file's Assets.",
                                              *logo));
    }
    // Unlike a slide image, a logo that cannot be read ends the call instead of being skipped. Its
    // bytes are kept so that a repeated pass needs no second read.
    auto read = fsutil::read_file_bytes(images / *logo);
    if (!read) {
      throw AppError::client(404, fmt::format("logo \"{}\" is not in this file's Assets - nothing was written.", *logo));
    }
    logo_bytes = std::move(*read);
  }

  // Refused before any image is decoded.
  const std::string relative =
      text_arg(a, {"outputPath"}).value_or("exports/" + board_render::board_render_safe_name(title) + ".pdf");
  (void)check_output_path(relative);

  // The page labels count the images that load, and every page must be drawn before the next is
  // made, so what can be known without decoding is checked first. An image that passes and then
  // fails to decode changes the count: the pass goes on only to find every such image, and the
  // pages are drawn again.
  std::vector<std::optional<std::string>> skip(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) skip[k] = precheck(images, items[k]);

  std::string pdf;
  Json slides;
  // A pass is repeated only after it has marked at least one more item in `skip`, so the loop ends
  // either with a complete pass or with nothing left to load.
  for (;;) {
    std::vector<std::size_t> loading;
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (!skip[k]) loading.push_back(k);
    }
    if (loading.empty()) throw AppError::client(400, std::string(kAllFailed));
    const std::size_t n = loading.size();
    // The writer and the slide list start afresh on each pass, so pages carrying an outdated total
    // are thrown away with the old writer.
    board_render::PdfWriter writer;
    slides = Json::array();
    bool counted = true;
    for (const std::size_t k : loading) {
      auto image = load_image(images, items[k]);
      if (!image) {
        skip[k] = std::move(image.error());
        counted = false;
        continue;
      }
      // Once an image has failed, the remaining ones are still decoded to find further failures,
      // but drawing them would be wasted work.
      if (!counted) continue;
      // The cover waits for the first image that loads, so a pass whose first image fails draws
      // none. A logo that cannot be decoded throws from here and ends the whole call.
      if (writer.pages() == 0) {
        std::optional<Raster> logo_raster;
        if (logo) logo_raster = board_render::raster_from_image_bytes(as_bytes(logo_bytes), kBackground);
        writer.add_page(cover_page(title, cover_line, std::move(logo_raster)), kPointWidth,
                        kPointHeight, kJpegQuality);
      }
      // The cover is page 1, so the first image is page 2 and its label subtracts one again: "1 /
      // 12" for the first of twelve.
      const std::size_t page = writer.pages() + 1;
      const std::string label = fmt::format("{} / {}", page - 1, n);
      writer.add_page(image_page(std::move(*image), items[k].caption, label), kPointWidth,
                      kPointHeight, kJpegQuality);
      slides.push_back({{"page", page}, {"asset", items[k].asset}, {"caption", items[k].caption}, {"label", label}});
    }
    if (counted) {
      pdf = writer.finish();
      break;
    }
  }

  // Reasons from the precheck and from decoding appear together in item order, and an asset
  // selected twice is listed twice.
  Json skipped = Json::array();
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (skip[k]) skipped.push_back({{"asset", items[k].asset}, {"reason", *skip[k]}});
  }
  const fs::path target = write_project_output(project_id, relative, pdf);

  Json out = Json::object();
  out["fileId"] = project_id;
  // The path is made valid UTF-8 because the JSON library by default throws when it serialises a
  // string that is not.
  out["path"] = text::from_utf8_lossy(target.native());
  out["source"] = source;
  out["pages"] = slides.size() + 1;
  out["bytes"] = pdf.size();
  // These numbers repeat kPointWidth and kPointHeight and have to follow them when the page size
  // changes.
  out["pageSize"] = {{"width", 960}, {"height", 540}, {"unit", "pt"}, {"aspect", "16:9"}};
  out["cover"] = {{"title", title}, {"client", client}, {"date", date}, {"logo", logo ? Json(*logo) : Json(nullptr)}};
  out["slides"] = std::move(slides);
  out["skipped"] = std::move(skipped);
  out["missing"] = std::move(missing);
  out["renderer"] = "offline-svg";
  out["note"] = std::string(kNote);
  return out;
}

}  // namespace

}  // namespace zorv::first_party_mcp::deck

namespace zorv::first_party_mcp {

nlohmann::json h_export_deck(const nlohmann::json& args) { return deck::export_deck(args); }

}  // namespace zorv::first_party_mcp
