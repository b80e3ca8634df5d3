#pragma once
// A client's or talent's brand book: its profile facts set into fourteen fixed sections and
// "Other essentials", swatches for the colours recorded as hex values, type specimens in the
// faces read from its own font files, and h_export_brand_book (zorv-design export_brand_book),
// which writes the A4 PDF into the project's exports folder. The section table and compose are
// pure; any thread; no state.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "board_render/brand_book.hpp"

namespace zorv::types {
struct ProfileFact;
}

namespace zorv::first_party_mcp::brand_book {

struct Field {
  std::string_view label;  // shown in the document
  std::string_view key;    // the fact key looked for, already normalised
};

struct Section {
  std::string_view title;
  std::span<const Field> fields;
};

// The fourteen sections in document order.
std::span<const Section> sections();

inline constexpr std::string_view kOtherEssentials = "Other essentials";
inline constexpr std::string_view kColourSection = "Colour";
inline constexpr std::string_view kTypographySection = "Typography";

// Trimmed, ASCII letters lower-cased, every space and "-" made "_": "Brand Essence" and
// "brand-essence" both give "brand_essence".
std::string norm_key(std::string_view key);
// Trimmed, every "_" and "-" made a space, the first character upper-cased and the rest kept:
// "tone_dos" gives "Tone dos".
std::string humanize(std::string_view key);
// The paragraphs a fact value gives: null none; booleans and numbers as their JSON text; a text
// trimmed, none when blank or "null" in any letter case; a list its elements' paragraphs in
// order; an object one "Label: text" per member in ascending key order whose paragraphs, joined
// with a space, are not empty.
std::vector<std::string> fact_paragraphs(const nlohmann::json& value);

struct Composed {
  std::vector<board_render::DocBlock> blocks;
  std::vector<std::string> included;  // section titles in document order, "Other essentials" last
  std::vector<std::string> skipped;   // table sections without a block, in table order
  std::size_t entries = 0;
  std::size_t swatches = 0;
  std::size_t specimens = 0;
};

// The document of the facts (in profile order) and the font families read from the entity's
// font files (in load order, one specimen each under "Typography").
Composed compose(std::span<const types::ProfileFact> facts, std::span<const std::string> families);

// The file name part of an entity: to_safe_segment of the name, the id when that is empty, each
// leading "." made "_" (the output check refuses hidden names).
std::string file_stem(std::string_view name, std::string_view id);

// export_brand_book. The project, then the entity (clientId, client_id, client or entity), its
// profile and font files; a brain with nothing to set is refused (Client 404) before anything is
// drawn. Pages are rasterised at scale 2.0 over white with this call's font database and handed
// to the PDF writer one at a time (JPEG quality 92, A4); the file is written once with
// write_project_output to "exports/<stem> - brand book.pdf". Throws AppError.
nlohmann::json h_export_brand_book(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp::brand_book
