#pragma once
// zorv::carousel_templates text_blocks: readers of a page's source text blocks, the untyped JSON
// objects that the pack's converter writes into `Page::text_blocks`. A missing key or a key of
// the wrong JSON type never fails a read: each reader falls back as its comment says. Pure
// functions; any thread. The pointers returned point into the argument and live as long as it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "carousel_templates/text_slots.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The `resolved_style` member of each line of `lines` (a block's "lines" value), in line order,
// whatever its JSON type; lines that are not objects or have no such member are skipped. A
// `lines` that is not an array gives an empty list.
std::vector<const nlohmann::json*> line_resolved_styles(const nlohmann::json& lines);

// The style the editor shows for a block. The style source is the block's `resolved_style` when
// that is an object, else the first line style, else nothing. `color`, `font_family` and
// `font_style` are taken when strings, `font_weight` when a non-negative JSON integer (its low 16
// bits), `font_size` from `font_size_pt` when a number. `mixed` is set when some line style
// differs from the source in one of those five keys, JSON values compared exactly (12 and 12.0
// differ; absent equals absent or null). A block that is not an object gives the empty style.
TextStyle source_text_style(const nlohmann::json& block);
// The same without working out `mixed` (left false), for a caller that works it out itself.
TextStyle source_text_style_unmixed(const nlohmann::json& block);

// A JSON array read as numbers: every element must be a number (integers converted to the
// nearest double), else nothing. Single precision rounds each value to the nearest 32-bit float.
// A value that is not an array gives nothing.
enum class NumberPrecision : bool { Double, Single };
std::optional<std::vector<double>> json_number_list(const nlohmann::json& array,
                                                    NumberPrecision precision);

// The replacement texts of one line's text slots: for each element of `slot_ids`, in order, that
// is a string with an entry in `replacements`, that entry's text. Other elements and ids without
// a replacement are skipped; a `slot_ids` that is not an array gives an empty list.
std::vector<const std::string*> slot_replacement_texts(
    const nlohmann::json& slot_ids, const std::map<std::string, std::string>& replacements);

// The block's text as it reads after text slot replacements. Every line whose slots have a
// replacement and whose `source_range` [s, e) has s <= e <= the number of characters of
// `source_text` has those characters replaced by its first replacement; lines are replaced from
// the largest start down (equal starts in line order), so earlier indices stay valid. Characters
// outside every replaced line stay as they are. Ranges of one block should not overlap; a range
// that reaches into characters already replaced by a line after it is skipped, so the text is
// always built.
std::string current_block_text(const nlohmann::json& block,
                               const std::map<std::string, std::string>& replacements);

// The markup and advance of `text` (a piece of an edited block's text whose first character has
// index `offset` in it) as range_markup writes it, with one style run per stretch of characters
// of equal style. A character's style is the edit's value, else its source line's (the first line
// whose range holds it, else the last line), then overridden by the first of the edit's runs that
// covers it. `ratio` is the block's source size over the pass's size. Errors of range_markup pass
// through.
[[nodiscard]] std::expected<RunMarkup, AppError> source_range_markup(
    const nlohmann::json& block, const BlockEdit& edit, std::string_view text,
    std::uint64_t offset, const Pass& pass, std::span<const Font> fonts, float ratio,
    const RenderFonts& db);

// The block edits a render applies: `block_edits`, plus, for every block whose `source_clipped`
// is true, whose `id` is a string keyed in `layer_edits` and that has no edit yet, an edit whose
// text is the block's current text and whose other fields are absent.
std::map<std::string, BlockEdit> effective_block_edits(
    std::span<const nlohmann::json> text_blocks, const std::map<std::string, BlockEdit>& block_edits,
    const std::map<std::string, LayerEdit>& layer_edits,
    const std::map<std::string, std::string>& replacements);

}  // namespace zorv::carousel_templates
