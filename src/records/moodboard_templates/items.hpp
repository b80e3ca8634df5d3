#pragma once
// zorv::moodboard_templates items: what one fresh apply of a native moodboard puts on the board,
// built from the board as loaded (read only), the parsed request and layout, the instance's
// identity and the worker region state: the copies of the requested photos, the origin and scale,
// the enclosing frame, one item per slot and one connector per connection. Also the identity of
// an apply (its ids and the fingerprint of the invocation) and the region and rectangle helpers
// that the apply shares. Nothing here writes; errors are client errors with texts for the model.
// Pure functions; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "moodboard_templates/layout.hpp"
#include "moodboard_templates/region.hpp"
#include "types/board_records.hpp"

namespace zorv::moodboard_templates {

// The ids of one moodboard instance.
struct Identity {
  std::string instance_id;
  std::string group_id;      // "moodboard-" and the instance id; also the frame's id
  std::string template_tag;  // kTemplatePrefix and the layout id
  std::string fingerprint;   // SHA-256 of invocation_text, lower-case hex
  std::string instance_tag;  // "instance-" and the fingerprint
  std::vector<std::string> slot_item_ids;       // per slot, in slot order
  std::vector<std::string> connector_item_ids;  // per connection, in connection order
  // The group id, the slot item ids, then the connector item ids.
  std::vector<std::string> expected_ids() const;
};

// The compact JSON of {"layout": layout, "request": request without instanceId}, every object's
// keys sorted by their bytes, absent values null, f32 values widened to double in their shortest
// form ("40.0" for a whole number), integers plain. Project keys and keys the readers skip never
// reach the records, so they take no part.
std::string invocation_text(const Request& request, const Layout& layout);
// The identity of an apply under `instance_id` (the request's instanceId, or a fresh UUID).
Identity make_identity(const Request& request, const Layout& layout, std::string instance_id);

// A new item: the id and kind given, at 0, 0, 10 × 10, z 0, nothing else.
types::BoardItem fresh_item(std::string id, std::string kind);
// "#191919" on a light "#RRGGBB" colour (relative luminance above 0.179), else "#FFFFFF".
std::string palette_ink(std::string_view colour);
// A swatch text rewritten for `colour`: a "#RRGGBB" line becomes the colour, "HEX …" and "RGB …"
// lines are written again for it, other lines stay; lines are joined with "\n".
std::string palette_copy(std::string_view text, std::string_view colour);
// True when `src` names an imported project file: not empty, no leading "/" or backslash, no
// ":", no control character, and no empty, "." or ".." segment between separators.
bool local_asset_reference(std::string_view src);

// Nothing for a call that is not a worker's; the region less 20 left and right, 52 at the top
// and 20 at the bottom for a worker region; the refusals of a worker without a region and of a
// region (or inner area) that is not a valid rectangle.
[[nodiscard]] std::expected<std::optional<Bounds>, AppError> worker_inner(
    const WorkerRegion& region);
// The union rectangle of the items; a conflict when it is not a valid rectangle (no items
// included).
[[nodiscard]] std::expected<Bounds, AppError> all_bounds(
    std::span<const types::BoardItem* const> items);

struct NewItems {
  std::vector<types::BoardItem> items;  // the frame, the slot items, the connectors
  Bounds target;                        // the moodboard's rectangle
  std::size_t placeholders = 0;         // photo items without src
};

// The items of a fresh apply, or the first failure (status 400).
[[nodiscard]] std::expected<NewItems, AppError> build_items(const types::Board& board,
                                                            const Request& request,
                                                            const Layout& layout,
                                                            const Identity& identity,
                                                            const WorkerRegion& region);

}  // namespace zorv::moodboard_templates
