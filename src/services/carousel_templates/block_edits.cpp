#include "carousel_templates/block_edits.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "carousel_templates/internal/block_json.hpp"
#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/page_validation.hpp"
#include "carousel_templates/relayout.hpp"
#include "carousel_templates/rich_rewrite.hpp"
#include "carousel_templates/text_blocks.hpp"
#include "carousel_templates/text_slots.hpp"
#include "json/json.hpp"

namespace zorv::carousel_templates {
namespace block_edit_detail {

constexpr std::string_view kUnsafe = "This source text block cannot be edited safely.";

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

bool sets_typography(const BlockEdit& e) {
  return e.color || e.font_family || e.font_weight || e.font_style || e.font_size || e.letter_spacing ||
         e.line_height || e.alignment || !e.text_runs.empty();
}

// The pieces of `text` split at every "\n".
std::size_t line_pieces(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The member `key` of a line's resolved style; nullptr when absent or null (null reads as absent).
const nlohmann::json* style_value(const nlohmann::json* style, std::string_view key) {
  if (style == nullptr) return nullptr;
  const nlohmann::json* v = block_json::member(*style, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

bool same_value(const nlohmann::json* a, const nlohmann::json* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return zorv::json::json_equal(*a, *b);
}

// The first pass of the slot named by the first slot id of the block's first line, when that
// slot exists and has a pass.
const Pass* typography_pass(const nlohmann::json& block, const Page& page) {
  const nlohmann::json* lines = block_json::lines_of(block);
  if (lines == nullptr || lines->empty()) return nullptr;
  const nlohmann::json* ids = block_json::member(lines->front(), "slot_ids");
  if (ids == nullptr || !ids->is_array() || ids->empty() || !ids->front().is_string()) return nullptr;
  const Slot* slot = block_json::find_slot(page.text_slots, ids->front().get_ref<const std::string&>());
  return slot == nullptr || slot->passes.empty() ? nullptr : &slot->passes.front();
}

// Source points per unit of the typography pass: the first line's size over the pass's; 1 when
// either is missing or the quotient is no positive finite number.
float source_ratio(const nlohmann::json& block, const Page& page) {
  const Pass* pass = typography_pass(block, page);
  if (pass == nullptr) return 1;
  const nlohmann::json* lines = block_json::lines_of(block);
  const nlohmann::json* style = block_json::member(lines->front(), "resolved_style");
  const nlohmann::json* size = style == nullptr ? nullptr : block_json::member(*style, "font_size_pt");
  if (size == nullptr || !size->is_number()) return 1;
  const float r = static_cast<float>(size->get<double>()) / pass->font_size;
  return std::isfinite(r) && r > 0 ? r : 1;
}

// The text and tspan openings of a parsed unit (run spans excepted) restyled by `edit`.
void restyle(const xml::Document& doc, std::string_view doc_text, const BlockEdit& edit, std::vector<Splice>& out) {
  for (xml::NodeId id = 0; id < doc.size(); ++id) {
    const xml::Node& n = doc.node(id);
    if (id == doc.root() || n.kind != xml::NodeKind::Element) continue;
    if ((n.local != "text" && n.local != "tspan") || block_json::has_attribute(n, "data-editor-run")) continue;
    out.push_back({{n.range.begin, block_json::start_tag_end(doc_text, n)}, styled_opening(doc, id, edit, std::nullopt)});
  }
}

// The style the layer of an edited block shows.
TextStyle edited_style(const nlohmann::json& block, const BlockEdit& e) {
  TextStyle s = source_text_style_unmixed(block);  // `mixed` is worked out below
  if (e.color) s.color = e.color;
  if (e.font_family) s.font_family = e.font_family;
  if (e.font_weight) s.font_weight = e.font_weight;
  if (e.font_style) s.font_style = e.font_style;
  s.curve = e.curve;
  s.letter_spacing = e.letter_spacing;
  s.line_height = e.line_height;
  if (e.font_size) s.font_size = e.font_size;
  if (e.alignment) s.alignment = e.alignment;
  const nlohmann::json* lines = block_json::lines_of(block);
  if (lines != nullptr && !lines->empty()) {
    // Only the keys the edit leaves to the source can still differ between lines.
    std::vector<std::string_view> keys;
    if (!e.color) keys.push_back("color");
    if (!e.font_family) keys.push_back("font_family");
    if (!e.font_weight) keys.push_back("font_weight");
    if (!e.font_style) keys.push_back("font_style");
    if (!e.font_size) keys.push_back("font_size_pt");
    const nlohmann::json* first = block_json::member(lines->front(), "resolved_style");
    std::vector<const nlohmann::json*> firsts;
    for (std::string_view key : keys) firsts.push_back(style_value(first, key));
    bool mixed = false;
    for (const nlohmann::json& line : *lines) {
      if (mixed) break;
      const nlohmann::json* style = block_json::member(line, "resolved_style");
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!same_value(style_value(style, keys[k]), firsts[k])) mixed = true;
      }
    }
    s.mixed = mixed;
  }
  if (!e.text_runs.empty()) s.mixed = true;
  return s;
}

// One edit: its block found, the edit checked, an unchanged block left alone, then the block
// rewritten in its own layout or laid out again.
std::expected<void, AppError> apply_one(std::vector<PaintUnit>& units, std::string_view defs, const Page& page,
                                        const std::string& id,
                                        const BlockEdit& edit, std::span<const Font> fonts, const RenderFonts& db,
                                        LaterStages* later) {
  const nlohmann::json* block = block_json::find_block(page.text_blocks, id);
  if (block == nullptr) return std::unexpected(invalid("Unknown source text block."));

  if (auto ok = validate_text_treatment(view(edit.color), edit.curve, view(edit.font_style)); !ok) return ok;
  if (auto ok = validate_text_metrics(edit.font_size, edit.letter_spacing, edit.line_height, view(edit.alignment)); !ok) {
    return ok;
  }
  if (auto ok = validate_runs(edit.text, edit.text_runs); !ok) return ok;

  const std::string_view mode = block_json::edit_mode(*block);
  const bool layout_kept = mode == "glyph-positions" || mode == "rich";
  if (!block_json::true_member(*block, "editable")) {
    const std::string* mapping = block_json::string_member(*block, "mapping_status");
    if (mapping == nullptr || *mapping != "exact" || !layout_kept) return std::unexpected(invalid(std::string(kUnsafe)));
  }
  if (edit.text.size() > kMaxBlockEditBytes || line_pieces(edit.text) > kMaxBlockEditLines) {
    return std::unexpected(invalid(std::string(kUnsafe)));
  }

  const std::string* source = block_json::string_member(*block, "source_text");
  const bool restyled = edit.font_family || edit.font_weight || edit.font_style || edit.font_size ||
                        edit.letter_spacing || edit.line_height || edit.alignment || edit.curve ||
                        !edit.text_runs.empty();
  if (source != nullptr && *source == edit.text && !block_json::true_member(*block, "source_clipped") && !restyled) {
    return {};
  }

  if (layout_kept && !edit.curve) {
    if (mode == "glyph-positions" &&
        line_pieces(edit.text) != line_pieces(source == nullptr ? std::string_view() : std::string_view(*source))) {
      return std::unexpected(invalid(
          "Curved source text keeps its original baseline; added line breaks require a separate text layer."));
    }
    return rich_rewrite(*block, id, edit, mode, units, page, fonts, db, later);
  }
  return relayout(*block, id, edit, units, defs, page, fonts, db);
}

}  // namespace block_edit_detail

std::expected<void, AppError> apply_block_edits(std::vector<PaintUnit>& units, std::string_view defs,
                                                const Page& page, const std::map<std::string, BlockEdit>& edits,
                                                std::span<const Font> fonts, const RenderFonts& db) {
  using namespace block_edit_detail;
  if (!edits.empty() && page.text_blocks.empty()) return std::unexpected(invalid("Unknown source text block."));

  // What restyling needs of a block: the edit in the typography pass's units (none: no restyle)
  // and the style its layers show.
  struct Restyle {
    std::optional<BlockEdit> scaled;
    TextStyle style;
  };
  std::map<std::string_view, Restyle> restyles;
  StyledRunStage runs(edits, page, fonts, db);
  // A rewrite restyles and styles the runs of the units it parses itself where it can; the
  // others are parsed again below.
  LaterStages later;
  later.finished.assign(units.size(), 0);
  later.run_errors.resize(units.size());
  for (const auto& [id, edit] : edits) {
    const nlohmann::json* block = block_json::find_block(page.text_blocks, id);
    if (block != nullptr) {
      Restyle& r = restyles[id];
      if (sets_typography(edit)) {
        const float ratio = source_ratio(*block, page);
        r.scaled = edit;
        if (r.scaled->font_size) *r.scaled->font_size /= ratio;
        if (r.scaled->letter_spacing) *r.scaled->letter_spacing /= ratio;
      }
      r.style = edited_style(*block, edit);
      later.restyle = r.scaled ? &*r.scaled : nullptr;
    }
    later.runs = &runs;
    if (auto ok = apply_one(units, defs, page, id, edit, fonts, db, &later); !ok) return ok;
  }
  if (units.empty() || edits.empty()) return {};

  std::optional<AppError> run_error;
  for (std::size_t i = 0; i < units.size(); ++i) {
    PaintUnit& unit = units[i];
    if (!unit.layer.text_block_id) continue;
    const auto it = edits.find(*unit.layer.text_block_id);
    if (it == edits.end()) continue;
    const Restyle& r = restyles.at(it->first);
    if (later.finished[i]) {
      if (!run_error && later.run_errors[i]) run_error = std::move(later.run_errors[i]);
      unit.layer.text_style = r.style;
      continue;
    }
    // Restyled openings and styled runs touch disjoint ranges (opening tags, text nodes), so one
    // parse serves both. A unit that does not parse fails at once; a styled-run failure waits
    // until every unit has been restyled, as the restyling of all units comes first.
    const bool with_runs = !run_error && runs.applies(unit);
    if (r.scaled || with_runs) {
      const std::string doc_text = wrapped::wrap(unit.markup);
      auto doc = xml::parse(doc_text);
      if (!doc) return std::unexpected(invalid(std::move(doc.error())));
      std::vector<Splice> splices;
      if (r.scaled) restyle(*doc, doc_text, *r.scaled, splices);
      if (with_runs) {
        if (auto ok = runs.collect(unit, *doc, splices); !ok) run_error = std::move(ok.error());
      }
      unit.markup = std::string(wrapped::unwrap(apply_splices(doc_text, std::move(splices))));
    }
    unit.layer.text_style = r.style;
  }
  if (run_error) return std::unexpected(std::move(*run_error));
  return {};
}

}  // namespace zorv::carousel_templates
