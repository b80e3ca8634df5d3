#pragma once
// zorv::carousel_templates rich_rewrite: new characters for a source text block that keeps its
// source layout. Each drawn line keeps its element and its place and receives the characters of
// the new text that fall into its source character range; "glyph-positions" blocks keep every
// positioning attribute, "rich" blocks keep only the first x and y of an element and may take line
// breaks inside a line. A second stage turns the rewritten text into styled runs. Every refusal is
// the client error of `invalid`; the units are edited in place and a caller drops them after an
// error. Pure functions of their arguments; any thread (the font database is only read).

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

class StyledRunStage;

// The stages apply_block_edits runs after the rewrite (restyled openings, styled runs), done in
// the rewrite's own parse of a unit when the rewritten markup reads back as it was written: the
// same markup and, for each unit, the same styled-run refusal as running them on the rewritten
// unit. `finished` and `run_errors` are indexed like the units rich_rewrite is given.
struct LaterStages {
  const BlockEdit* restyle = nullptr;  // the edit the openings take; null: no restyling
  StyledRunStage* runs = nullptr;      // null: no styled runs
  std::vector<char> finished;          // 1: the unit went through both stages here
  std::vector<std::optional<AppError>> run_errors;
};

// Rewrites the units whose layer draws block `block_id` with the characters of `edit.text`:
// every line's piece goes to the passes of its slots (a line with the largest range end, or one
// reaching past the new text, takes every character after its start), glyphs checked with the
// edit's face when the edit has no runs, and the piece is written into each `tspan` whose id is
// such a pass. Sets the layers' text to the edit's text. `edit_mode` is "rich" or
// "glyph-positions".
[[nodiscard]] std::expected<void, AppError> rich_rewrite(const nlohmann::json& block,
                                                         std::string_view block_id,
                                                         const BlockEdit& edit,
                                                         std::string_view edit_mode,
                                                         std::span<PaintUnit> units, const Page& page,
                                                         std::span<const Font> fonts,
                                                         const RenderFonts& db,
                                                         LaterStages* later = nullptr);

// The styled runs of one unit: when its layer's block has an edit with runs and no curve and the
// block's edit mode is "rich" or "glyph-positions", every text node of each `tspan` that draws a
// pass of the block's lines becomes range_markup of that text at its place in the edit's text.
// Other units are left alone.
[[nodiscard]] std::expected<void, AppError> styled_runs(PaintUnit& unit,
                                                        const std::map<std::string, BlockEdit>& edits,
                                                        const Page& page, std::span<const Font> fonts,
                                                        const RenderFonts& db);

// styled_runs over many units of the same page and edits: what a block needs (its edit's
// characters, which line and pass each span id draws) is worked out once, at its first unit.
class StyledRunStage {
 public:
  StyledRunStage(const std::map<std::string, BlockEdit>& edits, const Page& page, std::span<const Font> fonts,
                 const RenderFonts& db);
  ~StyledRunStage();
  StyledRunStage(const StyledRunStage&) = delete;
  StyledRunStage& operator=(const StyledRunStage&) = delete;

  [[nodiscard]] std::expected<void, AppError> run(PaintUnit& unit);

  // True when run() would rewrite the unit.
  bool applies(const PaintUnit& unit);
  // The changes run() makes, as splices of `doc`, the parsed wrapped fragment of the unit.
  [[nodiscard]] std::expected<void, AppError> collect(const PaintUnit& unit, const xml::Document& doc,
                                                      std::vector<Splice>& out);

  // What a span of a block draws: its line's place in the edit's text and its pass as the edit
  // styles it. drawn() is null when the stage does not apply to the block or the span draws none
  // of its passes; ready() is the pass's styling refusal, if any.
  struct Drawn;
  const Drawn* drawn(const std::string& block_id, std::string_view span_id);
  static std::expected<void, AppError> ready(const Drawn& d);
  // The styled runs of `text`, the next text inside a span drawing `d`, found in the edit's text at
  // or after `offset`, which moves past it.
  [[nodiscard]] std::expected<std::string, AppError> styled_text(const std::string& block_id, const Drawn& d,
                                                                 std::string_view text, std::uint64_t& offset);

 private:
  struct Plan;
  const Plan* plan_of(const std::string& block_id);
  std::expected<std::string, AppError> styled_piece(const Plan& plan, const Drawn& d, std::string_view text,
                                                    std::uint64_t& offset);

  const std::map<std::string, BlockEdit>& edits_;
  const Page& page_;
  std::span<const Font> fonts_;
  const RenderFonts& db_;
  std::map<std::string, std::unique_ptr<Plan>, std::less<>> plans_;  // null: the stage does not apply
};

}  // namespace zorv::carousel_templates
