/*
 * Builds one registry entity's brand book as a PDF from the facts of its profile. Constant tables
 * fix which fact keys belong to which section and in what order; compose turns the facts into
 * document blocks, counts what it used and gathers facts that no table claims into a closing
 * section. The handler loads the profile and fonts, composes, draws a cover and content pages as
 * SVG, rasterizes them into one PDF, writes it and returns a receipt. Fonts must load before
 * composing, since each parsed family becomes a specimen block, and the same font database then
 * draws the pages. This code holds no mutable state between calls.
 */
#include "exports/brand_book.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board_render/markup.hpp"
#include "board_render/pdf_writer.hpp"
#include "board_render/rasterize.hpp"
#include "clients/documents.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "fonts/fontdb.hpp"
#include "memory/profile.hpp"
#include "registry/clients.hpp"
#include "registry/entity_resolution.hpp"
#include "store/fsutil.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"
#include "types/profile.hpp"

namespace zorv::first_party_mcp::brand_book {

namespace {

using Json = nlohmann::json;

// In this table and those below, the left text is the label printed in the book and the right one
// the fact key. Keys are compared with the output of norm_key, so they must be lower case with
// underscores: an entry written "Brand-Essence" would never match. Row order is print order within
// the section.
constexpr Field kPositioning[] = {
    {"Who they are", "identity"},      {"Positioning", "brand_essence"}, {"Tagline", "brand_tagline"},
    {"Category", "brand_category"},    {"Mission", "brand_mission"},     {"Vision", "brand_vision"},
    {"Origin", "origin_story"},
};
constexpr Field kValues[] = {
    {"Core values", "brand_values"},
    {"Promise", "brand_promise"},
    {"Differentiators", "differentiators"},
    {"Non-negotiables", "non_negotiables"},
};
constexpr Field kAudience[] = {
    {"Demographics", "target_demographics"},
    {"Lifestyle", "target_lifestyle"},
    {"What they value", "target_values"},
    {"Behaviour", "target_behavior"},
};
constexpr Field kVoice[] = {
    {"Personality", "tone_personality"},
    {"Communication style", "communication_style"},
    {"Register", "language_register"},
    {"Emotional temperature", "emotional_temperature"},
    {"Preferred structures", "preferred_structures"},
    {"Do", "tone_dos"},
    {"Do not", "tone_donts"},
    {"Avoid", "tone_avoid"},
};
constexpr Field kLogo[] = {
    {"Primary mark", "logo_primary"}, {"Usage", "logo_usage"},
    {"Lockup", "logo_lockup"},        {"Safe area", "logo_safe_area"},
    {"Misuse", "compliance_logo_misuse"},
};
// Texts under these keys can become swatches, because compose treats the section titled
// kColourSection differently from the rest.
constexpr Field kColour[] = {
    {"Primary", "palette_primary"},
    {"Secondary", "palette_secondary"},
    {"Usage", "palette_rules"},
};
// These facts only name typefaces in words; the specimens that show them come from the uploaded
// font files and follow these rows.
constexpr Field kTypography[] = {
    {"Primary typeface", "font_primary"},
    {"Secondary typeface", "font_secondary"},
    {"Headlines", "font_headlines"},
    {"Body", "font_body"},
    {"Captions", "font_captions"},
    {"Letter spacing", "letter_spacing"},
    {"Line height", "line_height"},
    {"Hierarchy", "type_hierarchy"},
};
constexpr Field kLayout[] = {
    {"Grid", "grid_system"},
    {"Alignment", "alignment"},
    {"White space", "white_space"},
    {"Image and text", "image_text_balance"},
    {"Call to action", "cta_placement"},
};
constexpr Field kPhotography[] = {
    {"Style", "photography_style"},     {"Camera", "camera_feel"},
    {"Lighting", "lighting"},           {"Contrast", "contrast"},
    {"Grain", "grain"},                 {"Depth of field", "depth_of_field"},
    {"Grading", "color_grading"},       {"Posing", "pose_guidelines"},
    {"Casting", "casting_attitude"},    {"References", "preferred_photographers"},
};
constexpr Field kCampaigns[] = {
    {"Visual tone", "visual_tone"},
    {"Contexts", "campaign_contexts"},
    {"Locations", "preferred_locations"},
    {"Casting age", "casting_age_range"},
    {"Casting diversity", "casting_diversity"},
    {"Hero product", "hero_visibility"},
    {"Styling", "styling_approach"},
    {"Avoid", "product_avoid"},
    {"Pacing", "motion_pacing"},
    {"Transitions", "motion_transitions"},
};
constexpr Field kDoAndDoNot[] = {
    {"Visual do", "do"},
    {"Visual do not", "dont"},
    {"Copy do", "copy_do"},
    {"Copy do not", "copy_dont"},
};
constexpr Field kChannels[] = {
    {"Digital tone", "digital_tone"},
    {"Content ratio", "digital_content_ratio"},
    {"Instagram", "instagram_behavior"},
    {"Website", "website_behavior"},
    {"Newsletter", "newsletter_behavior"},
    {"Retail materials", "retail_materials"},
    {"Retail interaction", "retail_interactive"},
    {"Retail sound", "retail_soundscape"},
    {"Paper", "print_paper"},
    {"Covers", "print_cover_rules"},
};
constexpr Field kMustNotChange[] = {
    {"Must remain", "must_remain"},
    {"Can evolve", "can_evolve"},
    {"Open to test", "test_zone"},
};
// A fact stored as a boolean prints as the word "true" or "false" beside its label, so the labels
// have to read as statements. The logo misuse rule is printed under Logo instead.
constexpr Field kCompliance[] = {
    {"No discount messaging", "compliance_no_discount"},
    {"No pricing on ads", "compliance_no_pricing"},
    {"No competitor mentions", "compliance_no_competitors"},
    {"No stock assets", "compliance_no_stock"},
};

// The order here is the order of the book and of both section lists in the receipt. Colour and
// Typography take their titles from constants because compose recognises them by title; a literal
// that drifted from the constant would silently lose the swatches or the specimens.
constexpr Section kSections[] = {
    {"Positioning", kPositioning},
    {"Values", kValues},
    {"Audience", kAudience},
    {"Voice", kVoice},
    {"Logo", kLogo},
    {kColourSection, kColour},
    {kTypographySection, kTypography},
    {"Layout", kLayout},
    {"Photography", kPhotography},
    {"Campaigns", kCampaigns},
    {"Do and do not", kDoAndDoNot},
    {"Channels", kChannels},
    {"What must not change", kMustNotChange},
    {"Compliance", kCompliance},
};

constexpr std::string_view kSkippedReason = "this Brain holds nothing for it";
constexpr std::string_view kNeedsEntity =
    "export_brand_book needs \"clientId\" - whose brand book this is. Ids come from list_clients.";
// Formatted through fmt::runtime, which skips the compile-time check, so the single placeholder
// must be kept in step with the one argument, the entity's name.
constexpr std::string_view kNothingUsable =
    "{}'s Brain holds no brand essentials, so there is nothing to put in a brand book and none was written. Two "
    "ways to fix it: write the essentials with set_fact - positioning, values, audience and tone are what a brand "
    "book is mostly made of - or ask the user to run the brand analysis on this client's Brain page, which reads "
    "their site and socials into facts wholesale. That analysis is a button in Zorv, not a tool you can call.";
// Takes two arguments in this order: the number of font files, then their names joined by commas.
constexpr std::string_view kUnparsedFonts =
    "{} font file(s) are on this Brain and none could be parsed, so no specimen was drawn rather than one drawn in "
    "the wrong face: {}";
constexpr std::string_view kNoFontFile =
    "No font file is on this Brain, so the typography section names the typefaces and cannot show them. Upload the "
    ".ttf/.otf to the client's documents and the book will be set in it.";
constexpr std::string_view kCoverImage =
    "the picture on this client's Brain page. Zorv cannot tell whether that is their mark or a photograph of their "
    "work, so nothing in the document calls it a logo - do not call it one either";
constexpr std::string_view kNote =
    "The document contains sectionsIncluded and NOTHING else. sectionsSkipped are absent because the Brain holds no "
    "facts for them - say which ones are missing rather than calling the book complete, and offer to fill them "
    "(set_fact writes one; the brand analysis that fills a Brain wholesale is a button the user runs, not a tool you "
    "can call). Colours print as swatches only where a hex value was recorded. Then reveal_export the path to hand "
    "the file over.";

// Enlarges the raster only. The page size given to the PDF writer stays kPageWidth by kPageHeight,
// so changing the scale alters sharpness and file size but not the page's dimensions.
constexpr float kScale = 2.0f;
constexpr std::uint8_t kQuality = 92;
constexpr float kPageWidth = 595;
constexpr float kPageHeight = 842;
constexpr board_render::Rgb kWhite = {255, 255, 255};

// The first of the keys holding a string that is not blank, trimmed.
std::optional<std::string> entity_arg(const Json& a) {
  // The order is the precedence when several keys are given. A blank or non-string value does not
  // end the search: {"clientId": "  ", "client": "acme"} yields "acme".
  for (const std::string_view key : {"clientId", "client_id", "client", "entity"}) {
    const auto it = a.find(key);
    if (it == a.end() || !it->is_string()) continue;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Walks a fact's JSON value depth first and appends its printable texts. Arrays flatten at any
// depth, so ["a", ["b", "c"]] gives three paragraphs, while an object gives at most one paragraph
// per member.
void append_paragraphs(const Json& value, std::vector<std::string>& out) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      return;
    case Json::value_t::boolean:
      out.emplace_back(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out.push_back(value.dump());
      return;
    case Json::value_t::string: {
      const std::string_view t = text::trim(value.get_ref<const std::string&>());
      // The word "null" stored as text, in any letter case, counts as no value, so it neither
      // prints nor keeps a section in the book.
      if (t.empty() || text::to_ascii_lowercase(t) == "null") return;
      out.emplace_back(t);
      return;
    }
    case Json::value_t::array:
      for (const Json& element : value) append_paragraphs(element, out);
      return;
    case Json::value_t::object: {
      // nlohmann::json keeps members in a std::map: ascending byte order of the keys.
      for (const auto& [key, member] : value.items()) {
        // A member's texts are collected apart so that they can share one label: {"main": ["red",
        // "blue"], "note": null} becomes the single paragraph "Main: red blue". The null member
        // adds no text and so leaves no bare label behind.
        std::vector<std::string> inner;
        append_paragraphs(member, inner);
        std::string joined;
        for (const std::string& p : inner) {
          if (!joined.empty()) joined += ' ';
          joined += p;
        }
        if (!joined.empty()) out.push_back(humanize(key) + ": " + joined);
      }
      return;
    }
  }
}

}  // namespace

// The span points at a constant array with static storage, so callers may keep it for the life of
// the program.
std::span<const Section> sections() { return kSections; }

// Brings differently written keys to the form the tables use: " Brand-Essence " becomes
// "brand_essence". Only ASCII letters are lowered; other characters pass through.
std::string norm_key(std::string_view key) {
  std::string out = text::to_ascii_lowercase(text::trim(key));
  for (char& c : out) {
    if (c == ' ' || c == '-') c = '_';
  }
  return out;
}

// Makes a label from a raw key: "brand_music" becomes "Brand music". Only the first character is
// raised; the remaining letters keep their case.
std::string humanize(std::string_view key) {
  std::string spaced(text::trim(key));
  for (char& c : spaced) {
    if (c == '_' || c == '-') c = ' ';
  }
  if (spaced.empty()) return spaced;
  // Finds the byte length of the first code point, so that an accented first letter is raised
  // whole instead of being cut inside its UTF-8 sequence. The result is joined from two parts
  // because the upper-case form can be longer, as "ß" becomes "SS".
  std::size_t end = 0;
  (void)text::next_code_point(spaced, end);
  return unicode::to_upper_full(std::string_view(spaced).substr(0, end)) + spaced.substr(end);
}

// An empty result means the value has nothing to print; compose relies on that to drop the fact.
std::vector<std::string> fact_paragraphs(const Json& value) {
  std::vector<std::string> out;
  append_paragraphs(value, out);
  return out;
}

// Works in two passes: the tables pick their facts section by section, then whatever they left is
// printed in the order of the profile. The result has no blocks only when no fact has printable
// text and no font family was given, so a parsed font alone is enough for a book.
Composed compose(std::span<const types::ProfileFact> facts, std::span<const std::string> families) {
  // Runs parallel to facts: position i holds the normalised key of facts[i], which lets a hit here
  // be turned back into its fact.
  std::vector<std::string> normalised;
  normalised.reserve(facts.size());
  for (const types::ProfileFact& f : facts) normalised.push_back(norm_key(f.key));

  Composed out;
  std::set<std::string, std::less<>> used;
  for (const Section& section : kSections) {
    std::vector<board_render::DocBlock> blocks;
    for (const Field& field : section.fields) {
      const auto hit = std::ranges::find(normalised, field.key);
      if (hit == normalised.end()) continue;
      std::vector<std::string> paragraphs =
          fact_paragraphs(facts[static_cast<std::size_t>(hit - normalised.begin())].value);
      if (paragraphs.empty()) continue;
      // Marked only once it is known to print, and read only by the second pass, so a key listed
      // in two sections would print in both.
      used.emplace(field.key);
      board_render::DocBlock::Section entry{std::string(field.label), {}, {}};
      if (section.title == kColourSection) {
        for (std::string& p : paragraphs) {
          // Each text is judged alone. A palette of two texts that hex_rgb accepts and one that it
          // does not gives two swatches and one paragraph, yet counts as one entry.
          if (board_render::hex_rgb(p)) {
            const std::string colour(text::trim(p));
            entry.swatches.emplace_back(colour, colour);
            ++out.swatches;
          } else {
            entry.paragraphs.push_back(std::move(p));
          }
        }
      } else {
        entry.paragraphs = std::move(paragraphs);
      }
      blocks.push_back({std::move(entry)});
      ++out.entries;
    }
    // Specimens are added even when no typography fact exists, so an uploaded font can carry the
    // section by itself. They count as specimens, not as entries.
    if (section.title == kTypographySection) {
      for (const std::string& family : families) {
        blocks.push_back({board_render::DocBlock::Specimen{family, board_render::specimen_lines(family)}});
        ++out.specimens;
      }
    }
    // The blocks are gathered before the heading is emitted, so no heading stands above an empty
    // section and the skipped list matches what is absent from the document.
    if (blocks.empty()) {
      out.skipped.emplace_back(section.title);
      continue;
    }
    out.included.emplace_back(section.title);
    out.blocks.push_back({board_render::DocBlock::Heading{std::string(section.title)}});
    std::ranges::move(blocks, std::back_inserter(out.blocks));
  }

  std::vector<board_render::DocBlock> others;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (used.contains(normalised[i])) continue;
    std::vector<std::string> paragraphs = fact_paragraphs(facts[i].value);
    if (paragraphs.empty()) continue;
    others.push_back({board_render::DocBlock::Section{humanize(facts[i].key), std::move(paragraphs), {}}});
    ++out.entries;
  }
  if (!others.empty()) {
    out.included.emplace_back(kOtherEssentials);
    out.blocks.push_back({board_render::DocBlock::Heading{std::string(kOtherEssentials)}});
    std::ranges::move(others, std::back_inserter(out.blocks));
  }
  return out;
}

// Falls back to the id when nothing of the name survives as a path segment.
std::string file_stem(std::string_view name, std::string_view id) {
  std::string stem = fsutil::to_safe_segment(name);
  if (stem.empty()) stem = std::string(id);
  // Leading dots become underscores, so a stem of "..acme" turns into "__acme" and the file does
  // not start with a dot, which would hide it on Unix systems. Later dots stay.
  for (char& c : stem) {
    if (c != '.') break;
    c = '_';
  }
  return stem;
}

// Whatever can refuse the call, from the arguments to the last page, runs before the single write,
// so a failure up to then leaves the project's files as they were.
Json h_export_brand_book(const Json& args) {
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;

  // The project, the entity and its profile.
  const std::string project_id = resolve_project(a);
  const std::optional<std::string> needle = entity_arg(a);
  if (!needle) throw AppError::client(400, std::string(kNeedsEntity));
  const registry::EntityRef entity = registry::resolve_entity(*needle);
  auto profile = memory::load_profile(entity.id);
  if (!profile) throw std::move(profile.error());

  // The entity's font files: this call's database and the families its specimens are set in.
  std::vector<std::string> font_names;
  fontdb::WithFaces faces;
  {
    // The file list and the byte copies end with this block, before any page is drawn, so they do
    // not add to the memory the rasters need.
    clients::FontFiles fonts = clients::font_files(entity.id);
    std::vector<std::vector<std::uint8_t>> contents;
    contents.reserve(fonts.size());
    for (auto& [file_name, bytes] : fonts) {
      font_names.push_back(std::move(file_name));
      contents.emplace_back(bytes.begin(), bytes.end());
      // Swapping with an empty string frees this file's bytes at once, where clear() could keep
      // the capacity; otherwise every font would be held twice until the loop ended.
      std::string().swap(bytes);
    }
    faces = fontdb::fontdb_with_faces(contents);
  }

  // The document; nothing to set is refused before anything is drawn.
  const Composed doc = compose(profile->facts, faces.families);
  if (doc.blocks.empty()) throw AppError::client(404, fmt::format(fmt::runtime(kNothingUsable), entity.name));

  // The cover and the content pages.
  const std::optional<std::string> picture = registry::clients::find_client_picture(entity.id);
  // The cover carries the UTC date, which near midnight can differ from the user's local one.
  const std::string today = timefmt::date_ymd(clock().now_utc());
  std::vector<std::string> pages;
  {
    // Holds the path for as long as the cover call needs the pointer to it; without a picture the
    // call gets a null pointer.
    std::optional<std::filesystem::path> picture_path;
    if (picture) picture_path.emplace(*picture);
    pages.push_back(board_render::document_cover_svg(entity.name, "Brand guidelines", today,
                                                     picture_path ? &*picture_path : nullptr));
  }
  std::ranges::move(board_render::document_pages_svg(doc.blocks, entity.name, 2), std::back_inserter(pages));

  // One raster at a time.
  board_render::PdfWriter writer;
  for (const std::string& svg : pages) {
    writer.add_page(board_render::rasterize_svg_with_fontdb(svg, kWhite, faces.db, kScale), kPageWidth, kPageHeight,
                    kQuality);
  }
  const std::string pdf = writer.finish();

  // The file.
  const std::string relative = fmt::format("exports/{} - brand book.pdf", file_stem(entity.name, entity.id));
  const std::filesystem::path target = write_project_output(project_id, relative, pdf);

  // The receipt.
  Json skipped = Json::array();
  for (const std::string& title : doc.skipped) skipped.push_back({{"section", title}, {"reason", kSkippedReason}});
  Json not_set = nullptr;
  // The reason is given only when no family could be set. The collected file names tell the two
  // cases apart: no names means nothing was uploaded, otherwise files exist but none parsed. One
  // parsed family is enough to leave the field null.
  if (faces.families.empty()) {
    if (font_names.empty()) {
      not_set = std::string(kNoFontFile);
    } else {
      std::string names;
      for (const std::string& file_name : font_names) {
        if (!names.empty()) names += ", ";
        names += file_name;
      }
      not_set = fmt::format(fmt::runtime(kUnparsedFonts), font_names.size(), names);
    }
  }
  Json out = Json::object();
  out["fileId"] = project_id;
  out["clientId"] = entity.id;
  out["clientName"] = entity.name;
  out["kind"] = entity.kind;
  out["path"] = text::from_utf8_lossy(target.native());
  // Counts the cover as well as the content pages.
  out["pages"] = pages.size();
  out["bytes"] = pdf.size();
  out["sectionsIncluded"] = doc.included;
  out["sectionsSkipped"] = std::move(skipped);
  out["entries"] = doc.entries;
  out["colourSwatches"] = doc.swatches;
  out["typeSpecimens"] = doc.specimens;
  out["typefacesSet"] = faces.families;
  out["typefacesNotSet"] = std::move(not_set);
  out["coverImage"] = picture ? Json(std::string(kCoverImage)) : Json(nullptr);
  out["renderer"] = "offline-svg";
  out["note"] = std::string(kNote);
  return out;
}

}  // namespace zorv::first_party_mcp::brand_book
