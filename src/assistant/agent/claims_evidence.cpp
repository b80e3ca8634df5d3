/*
 * Decides whether the tool outcomes of a turn support what a sentence of the reply claims. The
 * sentence is first reduced to a reading: deletion, creation or general completion, plus a photo
 * count if it has one. The reading selects one of three constant tables that map a server and tool
 * to the classes of thing it can affect, and the tool's result must then show real output. Photo
 * counts are checked against the send results or a later board read-back. Nothing here is changed
 * after initialisation, but the order of the outcomes matters for board totals.
 */
#include "agent/internal/claims_evidence.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/internal/claims_text.hpp"
#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDesign = "zorv-design";
constexpr std::string_view kCanvas = "zorv-canvas";
constexpr std::string_view kMedia = "zorv-media";
// No table has a row for this server. It is named so that its tools are kept out of the verb
// fallback in outcomes_evidence_claim, which means their outcomes support no class.
constexpr std::string_view kCron = "zorv-cron";

// Class sets of the tables, in the order the tables give them.
constexpr std::string_view evid_board_slide_mood[] = {kClassBoard, kClassSlide, kClassMood};
constexpr std::string_view evid_image[] = {kClassImage};
constexpr std::string_view evid_note[] = {kClassNote};
constexpr std::string_view evid_image_file[] = {kClassImage, kClassFile};
constexpr std::string_view evid_board_slide_mood_image[] = {kClassBoard, kClassSlide, kClassMood,
                                                            kClassImage};
constexpr std::string_view evid_board_mood_image_slide[] = {kClassBoard, kClassMood, kClassImage,
                                                            kClassSlide};
constexpr std::string_view evid_board_note[] = {kClassBoard, kClassNote};
constexpr std::string_view evid_file[] = {kClassFile};
constexpr std::string_view evid_shotlist[] = {kClassShotlist};
constexpr std::string_view evid_look_mood[] = {kClassLook, kClassMood};
constexpr std::string_view evid_look_mood_image[] = {kClassLook, kClassMood, kClassImage};
constexpr std::string_view evid_post[] = {kClassPost};
constexpr std::string_view evid_carousel[] = {kClassCarousel};
constexpr std::string_view evid_carousel_file[] = {kClassCarousel, kClassFile};
constexpr std::string_view evid_carousel_post[] = {kClassCarousel, kClassPost};
constexpr std::string_view evid_post_carousel[] = {kClassPost, kClassCarousel};
constexpr std::string_view evid_carousel_slide[] = {kClassCarousel, kClassSlide};
constexpr std::string_view evid_slide[] = {kClassSlide};
constexpr std::string_view evid_carousel_slide_image[] = {kClassCarousel, kClassSlide,
                                                          kClassImage};
constexpr std::string_view evid_image_slide[] = {kClassImage, kClassSlide};
constexpr std::string_view evid_board_carousel_slide_mood[] = {kClassBoard, kClassCarousel,
                                                               kClassSlide, kClassMood};

// A row owns nothing: its names, tool list and class span all refer to other storage. That holds
// for the namespace-scope tables here, whose arrays live as long as the program.
struct EvidClassRow {
  std::string_view server;
  std::initializer_list<std::string_view> tools;
  std::span<const std::string_view> classes;
};

// Used for claims that are neither pure deletion nor creation, and also to recognise board changes
// when a total is checked. An empty class list, as for spawn_agents, acts like an unlisted tool: a
// successful run proves no class by itself.
const EvidClassRow evid_completion_table[] = {
    {kMedia, {"execute"}, evid_board_slide_mood},
    {kMedia, {"generate"}, evid_image},
    {kMedia, {"set_fact", "add_memory"}, evid_note},
    {kMedia, {"upload_asset"}, evid_image_file},
    {kMedia, {"run_technique"}, evid_board_slide_mood_image},
    {kMedia, {"inspo_send_to_board", "explore_send_to_board"}, evid_board_mood_image_slide},
    {kCanvas,
     {"execute", "add_board_edge", "organize_board", "create_board_node", "update_board_node"},
     evid_board_slide_mood},
    {kCanvas, {"add_note"}, evid_board_note},
    {kCanvas, {"export_html", "export_nodes", "save_workflow_template"}, evid_file},
    {kCanvas, {"run_board_node"}, evid_board_slide_mood_image},
    {kCanvas, {"spawn_agents", "batch_design"}, {}},
    {kDesign,
     {"export", "write_html", "create_file", "mcp__write_html", "export_media_plan",
      "export_combined_pdf"},
     evid_file},
    {kDesign, {"add_shots", "move_shot", "update_shot", "set_call_sheet"}, evid_shotlist},
    {kDesign,
     {"move_nodes", "create_page", "rename_nodes", "update_styles", "duplicate_nodes",
      "create_artboard", "set_text_content"},
     evid_board_slide_mood},
    {kDesign, {"create_look", "update_look"}, evid_look_mood},
    {kDesign, {"render_look"}, evid_look_mood_image},
    {kDesign, {"queue_publish"}, evid_post},
    {kDesign, {"create_carousel", "create_board_carousel", "reorder_carousel_slides"},
     evid_carousel},
    {kDesign, {"export_carousel"}, evid_carousel_file},
    {kDesign, {"set_planned_status", "create_planned_post", "update_planned_post"},
     evid_carousel_post},
    {kDesign, {"add_carousel_slides"}, evid_carousel_slide},
    {kDesign, {"update_carousel_slide"}, evid_slide},
    {kDesign, {"render_carousel_slides", "render_carousel_template"}, evid_carousel_slide_image},
    {kDesign, {"place_carousel_on_board"}, evid_board_carousel_slide_mood},
};

// Narrower than the completion table, because changing a thing does not prove it was made.
// organize_board supports "organized the board" but has no row here, and run_board_node shrinks
// from four classes to image alone.
const EvidClassRow evid_creation_table[] = {
    {kMedia, {"generate", "run_technique"}, evid_image},
    {kMedia, {"set_fact", "add_memory"}, evid_note},
    {kMedia, {"upload_asset"}, evid_image_file},
    {kCanvas, {"add_note"}, evid_board_note},
    {kCanvas, {"export_html", "export_nodes", "save_workflow_template"}, evid_file},
    {kCanvas, {"run_board_node"}, evid_image},
    {kCanvas, {"create_board_node"}, evid_board_slide_mood},
    {kDesign,
     {"export", "write_html", "create_file", "export_carousel", "mcp__write_html",
      "export_media_plan", "export_combined_pdf"},
     evid_file},
    {kDesign, {"add_shots"}, evid_shotlist},
    {kDesign, {"create_page", "duplicate_nodes", "create_artboard", "place_carousel_on_board"},
     evid_board_slide_mood},
    {kDesign, {"create_look"}, evid_look_mood},
    {kDesign, {"render_look"}, evid_image},
    {kDesign, {"create_carousel", "create_board_carousel"}, evid_carousel},
    {kDesign, {"create_planned_post"}, evid_post_carousel},
    {kDesign, {"add_carousel_slides", "update_carousel_slide"}, evid_slide},
    {kDesign, {"render_carousel_slides", "render_carousel_template"}, evid_image_slide},
};

// Consulted for claims that speak only of deletion, and by the board total check, since removing
// nodes also makes an earlier count stale.
const EvidClassRow evid_deletion_table[] = {
    {kDesign, {"delete_look"}, evid_look_mood},
    {kDesign, {"delete_nodes"}, evid_board_slide_mood},
    {kCanvas, {"delete_board_edge"}, evid_board_slide_mood},
};

// Server and tool must match exactly, and the first matching row decides, so a tool listed twice
// for one server would only use its earlier row. An unknown pair gives an empty span.
template <std::size_t N>
std::span<const std::string_view> evid_lookup(const EvidClassRow (&table)[N],
                                              std::string_view server, std::string_view tool) {
  for (const EvidClassRow& row : table) {
    if (row.server != server) continue;
    if (std::find(row.tools.begin(), row.tools.end(), tool) != row.tools.end()) return row.classes;
  }
  return {};
}

bool evid_contains(std::span<const std::string_view> list, std::string_view cls) {
  return std::find(list.begin(), list.end(), cls) != list.end();
}

// Result text parsed as JSON; discarded when absent or not valid JSON.
Json evid_parse(const ToolOutcome& o) {
  // A missing result gets the same discarded value as broken JSON. evid_at finds no member in it,
  // so callers may look up paths before testing for it.
  if (!o.result) return Json(Json::value_t::discarded);
  return zorv::json::parse_value_or_discarded(*o.result);
}

// The value at a path of object members; null pointer when a step is missing or not an object.
const Json* evid_at(const Json& v, std::initializer_list<std::string_view> path) {
  // The returned pointer leads into v, so the parsed value must stay alive while it is used.
  const Json* at = &v;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A key rule: the result is JSON, at least one of the members is present, and every present one
// has output.
bool evid_key_rule(const ToolOutcome& o, std::initializer_list<std::string_view> keys) {
  // With the keys saved and count, {"saved": 2} passes, {"saved": 2, "count": 0} fails on the
  // zero, and {"note": "x"} fails because neither key is present.
  const Json v = evid_parse(o);
  if (v.is_discarded()) return false;
  bool any = false;
  for (std::string_view key : keys) {
    const Json* member = evid_at(v, {key});
    if (!member) continue;
    any = true;
    if (!value_has_output(*member)) return false;
  }
  return any;
}

// Accepts null so that the result of evid_at can be passed in directly.
bool evid_non_blank_string(const Json* v) {
  return v && v->is_string() && !text::trim(v->get_ref<const std::string&>()).empty();
}

// Stricter than the key rules: the result must be an object of kind "note", report no error and
// name both the file and the node. {"kind": "note", "fileId": "f1", "nodeId": "n1"} passes, also
// with "error": null, but not with an error text.
bool evid_add_note_rule(const ToolOutcome& o) {
  // This check lets absent and non-JSON results through; the object test below is what rejects
  // them.
  if (!custom_result_allows_write(o)) return false;
  const Json v = evid_parse(o);
  if (!v.is_object()) return false;
  const Json* kind = evid_at(v, {"kind"});
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "note") return false;
  const Json* is_error = evid_at(v, {"isError"});
  if (is_error && is_error->is_boolean() && is_error->get<bool>()) return false;
  const Json* error = evid_at(v, {"error"});
  if (error && !error->is_null()) return false;
  return evid_non_blank_string(evid_at(v, {"fileId"})) &&
         evid_non_blank_string(evid_at(v, {"nodeId"}));
}

// The keys are alternatives as to presence but not as to content: one is enough, yet each one
// present must show output.
struct EvidKeyRow {
  std::string_view server;
  std::initializer_list<std::string_view> tools;
  std::initializer_list<std::string_view> keys;
};

// A tool with neither a row here nor a special case in outcome_evidences_class is accepted without
// a look at its result, so a new tool that can succeed without doing anything needs a row.
const EvidKeyRow evid_key_rules[] = {
    {kCanvas, {"delete_board_edge"}, {"from", "to"}},
    {kCanvas, {"update_board_node"}, {"changed"}},
    {kMedia, {"generate"}, {"saved", "count"}},
    {kMedia, {"inspo_send_to_board", "explore_send_to_board"}, {"placed"}},
    {kDesign, {"add_shots"}, {"added", "count"}},
    {kDesign, {"move_nodes"}, {"moved"}},
    {kDesign, {"write_html", "mcp__write_html"}, {"path"}},
    {kDesign, {"delete_look", "delete_nodes"}, {"deleted"}},
    {kDesign, {"update_look", "update_planned_post"}, {"changed"}},
    {kDesign, {"update_shot", "update_styles", "set_text_content"}, {"updated"}},
    {kDesign, {"render_look"}, {"saved", "count"}},
    {kDesign, {"rename_nodes"}, {"renamed"}},
    {kDesign, {"duplicate_nodes"}, {"duplicated"}},
    {kDesign, {"add_carousel_slides"}, {"added"}},
    {kDesign, {"place_carousel_on_board"}, {"placed"}},
};

// Only these two tools supply the per-call placement counts that a claimed number is compared
// with.
bool evid_is_send_to_board(const ToolOutcome& o) {
  return o.server == kMedia &&
         (o.tool == "inspo_send_to_board" || o.tool == "explore_send_to_board");
}

// File id and photo count of a board read-back, when the outcome is one.
std::optional<std::pair<const Json*, const Json*>> evid_board_read(const ToolOutcome& o,
                                                                   const Json& v) {
  // The two kinds of read-back keep the same facts under different paths. Either pointer can be
  // null when its field is missing, whereas nullopt means the tool is not a board read at all.
  if (o.server == kDesign && (o.tool == "open_file" || o.tool == "get_basic_info")) {
    return std::pair{evid_at(v, {"fileId"}), evid_at(v, {"kinds", "photo"})};
  }
  if (o.server == kCanvas && o.tool == "get_editor_state") {
    return std::pair{evid_at(v, {"activeFile"}), evid_at(v, {"board", "kinds", "photo"})};
  }
  return std::nullopt;
}

// A claimed total needs a read-back made after the last board change. If a send to board f1 is
// followed by get_editor_state showing f1 with 12 photos, a claim of 12 holds and 11 does not. Had
// the read come before the send, both would fail.
bool evid_board_total_supported(std::span<const ToolOutcome> outcomes, std::uint64_t claimed) {
  // The size serves as the "not found" value, as no valid index can equal it.
  std::size_t last = outcomes.size();
  for (std::size_t i = outcomes.size(); i-- > 0;) {
    const ToolOutcome& o = outcomes[i];
    // Failed changes are not skipped, so an errored last change whose result names no file makes
    // the total unsupported.
    if (evid_contains(classes_for_tool(o.server, o.tool), kClassBoard) ||
        evid_contains(deletion_classes_for_tool(o.server, o.tool), kClassBoard)) {
      last = i;
      break;
    }
  }
  if (last == outcomes.size()) return false;
  const Json changed = evid_parse(outcomes[last]);
  const Json* file = evid_at(changed, {"fileId"});
  if (changed.is_discarded() || !file || !file->is_string()) return false;
  // A reference into the parsed change, so that value has to outlive the loop below.
  const std::string& board_file = file->get_ref<const std::string&>();
  // Walks from the newest outcome back to the one just after the change. The first read of the
  // same board that is found decides, and older reads are not consulted.
  for (std::size_t i = outcomes.size(); i-- > last + 1;) {
    const ToolOutcome& o = outcomes[i];
    if (o.is_error || !o.result) continue;
    const Json v = evid_parse(o);
    if (v.is_discarded()) continue;
    const auto read = evid_board_read(o, v);
    if (!read) continue;
    const auto [file_id, photos] = *read;
    if (!file_id || !file_id->is_string() ||
        file_id->get_ref<const std::string&>() != board_file) {
      continue;
    }
    // A matching read without a photo count ends the search; falling back to an older read could
    // confirm an outdated number.
    if (!photos) return false;
    if (photos->is_number_unsigned()) return photos->get<std::uint64_t>() == claimed;
    // The library's is_number_integer is also true for unsigned values, so those were handled
    // first. A negative count is refused before the cast, which would turn it into a huge number,
    // and a floating-point count falls through to false.
    if (photos->is_number_integer()) {
      const auto n = photos->get<std::int64_t>();
      return n >= 0 && static_cast<std::uint64_t>(n) == claimed;
    }
    return false;
  }
  return false;
}

// These words also appear in evid_non_deletion_words, so a sentence that has one cannot be read as
// deletion only. A word added here belongs there too.
constexpr std::string_view evid_creation_words[] = {"built",    "created",   "written",
                                                    "compiled", "generated", "duplicated"};
constexpr std::string_view evid_non_deletion_words[] = {
    "added",    "saved",     "moved",     "built",     "fixed",     "pinned",
    "edited",   "tagged",    "created",   "updated",   "applied",   "changed",
    "written",  "renamed",   "compiled",  "uploaded",  "rendered",  "exported",
    "generated", "scheduled", "published", "organized", "reordered", "duplicated"};
constexpr std::string_view evid_delete_verbs[] = {"delete", "remove"};
// Looked for anywhere in a tool name, with case respected, so the stem "generat" finds both
// "generate_image" and "generating".
constexpr std::string_view evid_write_verbs[] = {
    "create", "add",    "write",  "save",   "upload", "generat",  "render",   "compile",
    "pin",    "send",   "post",   "schedule", "publish", "export", "update",   "edit",
    "insert", "append", "move",   "duplicate", "organize", "apply", "tag",    "spawn"};

}  // namespace

// Tells real output from an empty report. Null, false, zero, negative numbers, blank strings and
// empty arrays do not count.
bool value_has_output(const nlohmann::json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() > 0;
    case Json::value_t::string:
      return !text::trim(v.get_ref<const std::string&>()).empty();
    case Json::value_t::array:
      // An array is judged by its length alone: [0] counts as output, while the object {"n": 0}
      // does not.
      return !v.empty();
    case Json::value_t::object:
      // One member with output at any depth is enough, so {"a": 0, "b": {"c": 1}} passes.
      for (const auto& member : v.items()) {
        if (value_has_output(member.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

// Refuses only when the result itself says nothing happened. An absent or non-JSON result is
// allowed, since it contradicts nothing.
bool custom_result_allows_write(const ToolOutcome& outcome) {
  if (!outcome.result) return true;
  const Json v = evid_parse(outcome);
  if (v.is_discarded()) return true;
  for (std::string_view key : {"success", "ok"}) {
    const Json* member = evid_at(v, {key});
    if (member && !value_has_output(*member)) return false;
  }
  if (const Json* status = evid_at(v, {"status"}); status && status->is_string()) {
    // Trimmed and lowercased first, so " No-Op " is recognised as well.
    const std::string s =
        text::to_ascii_lowercase(text::trim(status->get_ref<const std::string&>()));
    if (s == "noop" || s == "error" || s == "no-op" || s == "failed" || s == "skipped" ||
        s == "no_change") {
      return false;
    }
  }
  // Each of these members that is present must have output, so {"created": 1, "updated": 0} is
  // refused. Null counts as no output here, while a missing member is ignored.
  for (std::string_view key : {"created", "updated", "deleted", "removed", "added", "placed",
                               "saved", "generated", "rendered", "count", "ids", "items",
                               "outputs"}) {
    const Json* member = evid_at(v, {key});
    if (member && !value_has_output(*member)) return false;
  }
  return true;
}

// This and the two lookups below share one signature, which lets outcomes_evidence_claim choose
// between them through a function pointer. The span refers to static data and stays valid.
std::span<const std::string_view> classes_for_tool(std::string_view server, std::string_view tool) {
  return evid_lookup(evid_completion_table, server, tool);
}

std::span<const std::string_view> creation_classes_for_tool(std::string_view server,
                                                            std::string_view tool) {
  return evid_lookup(evid_creation_table, server, tool);
}

std::span<const std::string_view> deletion_classes_for_tool(std::string_view server,
                                                            std::string_view tool) {
  return evid_lookup(evid_deletion_table, server, tool);
}

// Judges only the result. The caller must already have dropped errored outcomes and confirmed that
// the tool's row contains cls, because the final return accepts whatever has no rule.
bool outcome_evidences_class(const ToolOutcome& outcome, std::string_view cls) {
  const std::string_view server = outcome.server;
  const std::string_view tool = outcome.tool;
  if (server == kCanvas && tool == "add_note") return evid_add_note_rule(outcome);
  // These calls can succeed with no operation applied, so the nested count decides: {"ops":
  // {"applied": 3}} passes, while 0 or a missing member fails.
  if ((server == kCanvas || server == kMedia) && tool == "execute") {
    const Json v = evid_parse(outcome);
    const Json* applied = v.is_discarded() ? nullptr : evid_at(v, {"ops", "applied"});
    return applied && value_has_output(*applied);
  }
  if ((server == kCanvas && tool == "run_board_node") ||
      (server == kMedia && tool == "run_technique")) {
    // Only an image claim needs the "images" member to show output; for the other classes the
    // successful run is enough.
    return cls == kClassImage ? evid_key_rule(outcome, {"images"}) : true;
  }
  for (const EvidKeyRow& row : evid_key_rules) {
    if (row.server == server &&
        std::find(row.tools.begin(), row.tools.end(), tool) != row.tools.end()) {
      return evid_key_rule(outcome, row.keys);
    }
  }
  return true;
}

// Counts distinct placements per call and overall. If one call places a and b on f1 and the next
// places b, c and d there, the counts are 2 and 2 and the total is 4, since b is counted once.
std::optional<PlacementCounts> confirmed_placement_counts(std::span<const ToolOutcome> outcomes) {
  std::set<std::string> boards;
  std::set<std::pair<std::string, std::string>> placements;
  PlacementCounts out;
  bool seen = false;
  for (const ToolOutcome& o : outcomes) {
    if (!evid_is_send_to_board(o) || o.is_error) continue;
    seen = true;
    const Json v = evid_parse(o);
    // One successful send that cannot be read voids the whole count, because the total would then
    // be a guess. Failed sends were skipped above and void nothing.
    if (v.is_discarded()) return std::nullopt;
    const Json* placed = evid_at(v, {"placed"});
    const Json* file = evid_at(v, {"fileId"});
    if (!placed || !placed->is_array() || !evid_non_blank_string(file)) return std::nullopt;
    const std::string file_id(text::trim(file->get_ref<const std::string&>()));
    boards.insert(file_id);
    const std::size_t before = placements.size();
    for (const Json& item : *placed) {
      const Json* id = evid_at(item, {"boardItemId"});
      if (!evid_non_blank_string(id)) return std::nullopt;
      placements.emplace(file_id, std::string(text::trim(id->get_ref<const std::string&>())));
    }
    // The growth of the set is the number of new items in this call. A call that only repeats
    // earlier placements adds no count.
    if (placements.size() > before) out.counts.push_back(placements.size() - before);
  }
  // A claim carries one number and no board, so sends spread over two boards cannot be matched to
  // it.
  if (!seen || boards.size() != 1) return std::nullopt;
  out.total = placements.size();
  return out;
}

// "Removed two notes" reads as deletion only. "Created a board and removed the old one" reads as
// creation, because a word of another kind rules out deletion only.
ClaimReading read_claim(std::string_view sentence) {
  ClaimReading out;
  out.placement = placement_count_in(sentence);
  if (out.placement.kind == PlacementKind::none) out.placement.count = 0;
  // Separate bits, because a word can be in more than one list: "created" sets both kNonDeletion
  // and kCreation.
  enum : std::uint32_t { kDeletion = 1, kNonDeletion = 2, kCreation = 4 };
  static const WordLists kLists = [] {
    static constexpr std::string_view kDeletionWords[] = {"deleted", "removed"};
    WordLists t;
    t.add(kDeletionWords, kDeletion);
    t.add(evid_non_deletion_words, kNonDeletion);
    t.add(evid_creation_words, kCreation);
    return t;
  }();
  std::uint32_t lists = 0;
  for (std::string_view w : words_of(sentence)) {
    // Only words with a byte of 0x80 or above go through lower_full. The cast matters because
    // plain char may be signed, which would make such bytes negative and pass the test.
    const bool ascii = std::all_of(w.begin(), w.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The lowered word is viewed only within this statement; the view must not be kept, as a
    // temporary behind it would be gone afterwards.
    lists |= kLists.lists_of(ascii ? w : std::string_view(lower_full(w)));
  }
  out.deletion_only = (lists & kDeletion) != 0 && (lists & kNonDeletion) == 0;
  out.creation = !out.deletion_only && (lists & kCreation) != 0;
  return out;
}

// Reads the sentence anew on each call. To test one sentence against several classes, call
// read_claim once and use the other overload.
bool outcomes_evidence_claim(std::span<const ToolOutcome> outcomes, std::string_view cls,
                             std::string_view sentence) {
  return outcomes_evidence_claim(outcomes, cls, read_claim(sentence));
}

bool outcomes_evidence_claim(std::span<const ToolOutcome> outcomes, std::string_view cls,
                             const ClaimReading& reading) {
  const PlacementCount& claimed = reading.placement;
  // A board total is settled by the read-back alone; cls and the tables play no part.
  if (claimed.kind == PlacementKind::board_total) {
    return evid_board_total_supported(outcomes, claimed.count);
  }
  // The number is checked only when a send was tried, failed ones included; if every send failed,
  // there are no counts and the claim is refused. A number that fits still has to pass the class
  // check below.
  if (claimed.kind == PlacementKind::placement &&
      std::any_of(outcomes.begin(), outcomes.end(), evid_is_send_to_board)) {
    const auto counts = confirmed_placement_counts(outcomes);
    if (!counts) return false;
    // The claim may mean the whole turn or a single call. With counts of 2 and 2 and a total of 4,
    // both 2 and 4 are accepted and 3 is refused.
    if (claimed.count != counts->total &&
        std::find(counts->counts.begin(), counts->counts.end(), claimed.count) ==
            counts->counts.end()) {
      return false;
    }
  }
  const bool deletion_only = reading.deletion_only;
  const bool creation = reading.creation;
  auto table = deletion_only ? deletion_classes_for_tool
               : creation    ? creation_classes_for_tool
                             : classes_for_tool;
  for (const ToolOutcome& o : outcomes) {
    if (o.is_error) continue;
    // Both halves are needed: the table says what the tool could affect, the result whether it
    // did.
    if (evid_contains(table(o.server, o.tool), cls) && outcome_evidences_class(o, cls)) return true;
    // Tools of these servers are judged by the tables alone, so an unlisted one gets no second
    // chance through its name.
    if (o.server == kCron || o.server == kMedia || o.server == kDesign || o.server == kCanvas) {
      continue;
    }
    // Tools of other servers have no class rows, so the name has to suggest a write or, for a
    // deletion claim, a removal. cls is not consulted here: one such outcome supports whichever
    // class was asked about.
    bool write_verb = false;
    if (deletion_only) {
      for (std::string_view verb : evid_delete_verbs) write_verb |= o.tool.find(verb) != std::string::npos;
    } else {
      for (std::string_view verb : evid_write_verbs) write_verb |= o.tool.find(verb) != std::string::npos;
    }
    // The verb only shows what the tool is for; the result may still report that nothing changed,
    // as {"status": "skipped"} does.
    if (write_verb && custom_result_allows_write(o)) return true;
  }
  return false;
}

}  // namespace zorv::agent
