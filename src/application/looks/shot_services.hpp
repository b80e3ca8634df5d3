#pragma once
// The services behind the shot-list, approval and carousel-export tools: a shot found from what
// the model typed, a cast read from tool input, shots built and appended to a list and section
// with their running order, the other shots of a section when one moves, the projects of a client
// or talent, approval rows turned into results, and the PDF pages of a rendered carousel.
// Plain functions on values the caller owns: any thread, no state, no file read or written; the
// handlers load, save and answer around them.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_render/pdf_writer.hpp"
#include "board_render/raster.hpp"
#include "types/registry.hpp"
#include "types/shotlist.hpp"

namespace zorv::looks {

// One shot of a document: the index of its list, and of the shot in that list's `shots`.
struct ShotPosition {
  std::size_t list = 0;
  std::size_t shot = 0;
  bool operator==(const ShotPosition&) const = default;
};

// A new shot in `section_id` at `order`, with a fresh short id and its other fields read from
// `input` ("Untitled shot", priority "should" and status "todo" when missing or not text; texts
// kept untrimmed; list fields keep their string elements; `assignees` by assignees_from when it
// is an array, else empty). A value other than an object reads as an empty object.
types::Shot shot_from_input(std::string_view section_id, const nlohmann::json& input, double order);

// The people of a cast, in element order: a string is a name (trimmed; blank gives none); an
// object gives its trimmed `name` (blank gives none) and `role`, and a `talent_id` from the key
// `talent_id` when present, else `talentId`, taken untrimmed and only when a string; any other
// element gives none.
std::vector<types::ShotAssignee> assignees_from(std::span<const nlohmann::json> elements);

// The first shot, lists and shots in document order, whose id equals `query` byte for byte or
// whose title, fully lower-cased, contains the fully lower-cased query. With `list_id` only the
// list of that exact id is searched (none when no list has it). An id in another case matches
// only through its title. An empty query matches the first shot.
std::optional<ShotPosition> find_shot(std::span<const types::Shotlist> lists, std::string_view query,
                                      std::optional<std::string_view> list_id);

struct AppendedShots {
  std::string list_id;
  std::string list_title;
  std::vector<std::string> added;  // the new shots' ids, in input order
  bool created_list = false;
};

// Appends one shot per input (the caller passes only the object elements of its argument) to the
// list of `list_id` (the first list without one), in the first section titled `section_title`
// ignoring ASCII case, else the list's last section, else a new section (`section_title` or
// "Day 1"); orders continue from that section's shot count. No such list (an unknown id, no
// lists) appends a new list "Shotlist {n}" with a new id, one new section and the shots at 0, 1,
// … . The target list's `updated_at` becomes `now_rfc3339`. Only `lists` changes; the caller
// saves.
AppendedShots append_shots(std::vector<types::Shotlist>& lists, std::optional<std::string_view> list_id,
                           std::optional<std::string_view> section_title,
                           std::span<const nlohmann::json> inputs, std::string_view now_rfc3339);

using ShotRef = std::reference_wrapper<const types::Shot>;

// The shots of `section_id` other than `moved_id`, in document order. The references point into
// `shots`: valid while it is neither changed in size nor destroyed.
std::vector<ShotRef> section_peers(std::span<const types::Shot> shots, std::string_view section_id,
                                   std::string_view moved_id);
// The ids of the shots, in the order given.
std::vector<std::string> shot_ids(std::span<const ShotRef> shots);

// (id, title) of the projects linked to the entity, in registry order: for the kind "client"
// (exactly) those whose `client_id` equals `entity_id`, for any other kind (talent) those whose
// `talent_ids` hold it.
std::vector<std::pair<std::string, std::string>> entity_projects(std::span<const types::Project> projects,
                                                                 std::string_view kind,
                                                                 std::string_view entity_id);

// What a pending post waits on, and how its slot stands against now and the cutoff.
enum class ApprovalWait { not_ready, with_us, awaiting_signoff };
enum class SlotRisk { missed, at_risk };

// One pending post of the approval queue: its result object and what the queue sorts and counts
// it by.
struct ApprovalRow {
  nlohmann::json post;              // the object the tool reports for the post
  std::optional<std::string> slot;  // "YYYY-MM-DDTHH:MM"; none for an idea or a post without a day
  std::string created_at;
  std::string id;
  ApprovalWait waiting = ApprovalWait::awaiting_signoff;
  std::optional<SlotRisk> slot_risk;
  bool valid_time = false;  // false: the slot stands at the end of its day
};

// The rows' objects as one JSON array, in the rows' order, moved out of them.
nlohmann::json approval_results(std::vector<ApprovalRow> rows);

// One rendered slide of a carousel export.
struct CarouselFrame {
  std::string slide_id;
  std::string asset;
  board_render::Raster raster;
};

// One page per frame, in order, showing its raster at one point per pixel. The pages point at the
// frames' rasters: `frames` must outlive them and stay unchanged in size.
std::vector<board_render::PdfPage> carousel_pdf_pages(const std::vector<CarouselFrame>& frames);
std::vector<board_render::PdfPage> carousel_pdf_pages(std::vector<CarouselFrame>&&) = delete;

}  // namespace zorv::looks
