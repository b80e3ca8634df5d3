#pragma once
// zorv::carousel_templates text_blocks: readers of a page's source text blocks, the untyped JSON
// objects that the pack's converter writes into `Page::text_blocks`. A missing key or a key of
// the wrong JSON type never fails a read: each reader falls back as its comment says. Pure
// functions; any thread. The pointers returned point into the argument and live as long as it.

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/selection.hpp"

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

// A JSON array read as numbers: every element must be a number (integers converted to the
// nearest double), else nothing. Single precision rounds each value to the nearest 32-bit float.
// A value that is not an array gives nothing.
enum class NumberPrecision : bool { Double, Single };
std::optional<std::vector<double>> json_number_list(const nlohmann::json& array,
                                                    NumberPrecision precision);

}  // namespace zorv::carousel_templates
