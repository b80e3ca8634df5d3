/*
 * Duplicates layers of a page by splicing text. copy_layers cuts the original units out of the
 * stored SVG, maps each element id of a source to a new one, rewrites the affected attributes in
 * the markup and adds matching slots or blocks to its copy of the page. That one id map ties the
 * two sides together: the passes of a copied slot are renamed through it just like the elements
 * they point at. copy_text_replacements finds a unit by the slot id copy_layers gave it, so it has
 * to run afterwards. validate_groups only compares ids, and sees copies as members only once they
 * are in the unit list.
 */
#include "carousel_templates/layer_copies.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/svg_text.hpp"
#include "carousel_templates/text_slots.hpp"

namespace zorv::carousel_templates {

namespace {
namespace copies {

std::unexpected<AppError> refusal(std::string message) { return std::unexpected(invalid(std::move(message))); }

// New element ids begin with this prefix too, because they are the copy's id or are built from it.
constexpr std::string_view kCopyPrefix = "user-copy-";

// Every occurrence of `from` in `text` replaced by `to`, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from`, as
  // "user-copy-1-a" contains "a", is not replaced again. `from` must not be empty: an empty one is
  // found at every position and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The value of an attribute once the copy's ids are in place: an id renamed, paint references
// "url(#old)" and a whole-value "#old" pointed at the new ids, entries applied in ascending order
// of the old id, each on the value as the earlier ones left it.
using IdMap = std::map<std::string, std::string, std::less<>>;

// With a and b mapped to user-copy-1-a and user-copy-1-b, "url(#b) url(#a)" takes two rounds: a
// first, since it sorts lower, then b. A third round finds no entry and returns the value.
std::string renamed_value(const xml::Attribute& a, const IdMap& ids) {
  if (a.local == "id") {
    auto it = ids.find(a.value);
    return it == ids.end() ? a.value : it->second;
  }
  std::string value = a.value;
  // Only an entry whose reference the value holds changes it, so instead of trying every entry
  // in order, the next one applied is the smallest after the last that the value now refers to:
  // an old id written as "url(#old)" or as the whole value "#old".
  const std::string* last = nullptr;
  // Each round applies one entry, and `consider` turns down keys up to `last`, so there are at
  // most as many rounds as ids, even if a replacement brings back an id already handled.
  for (;;) {
    const IdMap::value_type* next = nullptr;
    auto consider = [&](std::string_view candidate) {
      auto it = ids.find(candidate);
      if (it == ids.end() || (last && it->first <= *last)) return;
      if (!next || it->first < next->first) next = &*it;
    };
    for (std::size_t p = value.find("url(#"); p != std::string::npos; p = value.find("url(#", p + 1)) {
      // An id may itself contain ")", so every closing bracket after "url(#" is tried as the end.
      // "url(#a) url(#b)" yields "a", "a) url(#b" and "b"; those that are not keys of the map are
      // ignored.
      for (std::size_t q = value.find(')', p + 5); q != std::string::npos; q = value.find(')', q + 1)) {
        consider(std::string_view(value).substr(p + 5, q - p - 5));
      }
    }
    if (value.size() > 1 && value[0] == '#') consider(std::string_view(value).substr(1));
    if (next == nullptr) return value;
    // The candidates were views into `value`, which changes below; `next` points into the map
    // instead and stays valid.
    const auto& [old_id, new_id] = *next;
    replace_all(value, "url(#" + old_id + ")", "url(#" + new_id + ")");
    // The whole value has to match here. Replacing "#a" anywhere in the text would also hit the
    // start of "#ab".
    if (value.size() == old_id.size() + 1 && value[0] == '#' && std::string_view(value).substr(1) == old_id) {
      value = "#" + new_id;
    }
    last = &old_id;
  }
}

// The pointer leads into the vector, so it must not be used after a push_back on that vector.
// Callers copy the slot first.
const Slot* slot_named(const std::vector<Slot>& slots, std::string_view id) {
  for (const Slot& s : slots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The copy's own slot: `slot` under `new_id`, each pass pointed at its renamed element.
std::expected<Slot, AppError> renamed_slot(const Slot& slot, std::string new_id,
                                           const IdMap& ids,
                                           std::string_view outside_message) {
  Slot out = slot;
  out.id = std::move(new_id);
  for (Pass& pass : out.passes) {
    auto it = ids.find(pass.id);
    // The map holds only ids found in the copied fragment, so a pass missing from it paints an
    // element that the copy does not contain.
    if (it == ids.end()) return refusal(std::string(outside_message));
    pass.id = it->second;
  }
  return out;
}

// Duplicates the source's text block under the copy's id, one new slot per slot id of its lines.
std::expected<void, AppError> copy_block(Page& page, std::string_view block_id, const std::string& copy_id,
                                         const IdMap& ids) {
  const nlohmann::json* source = nullptr;
  for (const nlohmann::json& b : page.text_blocks) {
    if (!b.is_object()) continue;
    auto it = b.find("id");
    if (it != b.end() && it->is_string() && it->get_ref<const std::string&>() == block_id) {
      source = &b;
      break;
    }
  }
  if (source == nullptr) return refusal("Copy has no source text block.");
  // The block is copied before anything is appended, since growing text_blocks may move what
  // `source` points at. The new block goes in last, so a refusal can leave new slots in `page` but
  // no block; copy_layers then drops that page.
  nlohmann::json block = *source;
  block["id"] = copy_id;
  // Indexing adds the member as null when the block has none, as a line does for its slot ids.
  nlohmann::json& lines = block["lines"];
  if (lines.is_array()) {
    for (nlohmann::json& line : lines) {
      if (!line.is_object()) return refusal("Invalid copied slot.");
      nlohmann::json& slot_ids = line["slot_ids"];
      if (!slot_ids.is_array()) continue;
      for (nlohmann::json& entry : slot_ids) {
        if (!entry.is_string()) return refusal("Invalid copied slot.");
        // Taken by value because `entry` is overwritten with the new id below. In copy user-copy-1
        // the slot "title" becomes "user-copy-1-title".
        const std::string old_id = entry.get<std::string>();
        const Slot* slot = slot_named(page.text_slots, old_id);
        if (slot == nullptr) return refusal("Missing copied slot.");
        auto copied = renamed_slot(*slot, copy_id + "-" + old_id, ids,
                                   "Source block spans multiple independent layers; copy those layers together.");
        if (!copied) return std::unexpected(std::move(copied.error()));
        entry = copied->id;
        page.text_slots.push_back(std::move(*copied));
      }
    }
  }
  page.text_blocks.push_back(std::move(block));
  return {};
}

// The ranges in `doc` are offsets into exactly this text, so the two are kept together.
struct ParsedSource {
  std::string text;  // the wrapped fragment
  xml::Document doc;
};

bool unit_exists(const std::vector<PaintUnit>& units, std::string_view id) {
  for (const PaintUnit& u : units) {
    if (u.layer.id == id) return true;
  }
  return false;
}

}  // namespace copies
}  // namespace

std::expected<xml::Document, AppError> parse_fragment(std::string_view wrapped_text) {
  using namespace copies;
  auto doc = xml::parse(wrapped_text);
  if (!doc) return refusal(std::move(doc.error()));
  return std::move(*doc);
}

std::expected<Page, AppError> copy_layers(std::vector<PaintUnit>& units, const Page& page,
                                          std::span<const LayerCopy> copies, std::string_view svg) {
  using namespace copies;
  if (copies.size() > kMaxLayerCopies) return refusal("At most 100 copied layers per page.");
  if (copies.empty()) return page;
  auto sources = source_units(svg, page);
  if (!sources) return std::unexpected(std::move(sources.error()));
  // The bounds come from the layer as it is now in `units`. A source that has no layer there keeps
  // the bounds source_units gave it and can still be copied.
  for (PaintUnit& source : sources->units) {
    for (const PaintUnit& u : units) {
      if (u.layer.id == source.layer.id) {
        source.layer.bounds = u.layer.bounds;
        break;
      }
    }
  }

  Page out = page;
  std::map<std::string, ParsedSource, std::less<>> parsed_sources;
  for (const LayerCopy& copy : copies) {
    if (auto ok = identifier(copy.id); !ok) return std::unexpected(std::move(ok.error()));
    // `units` grows with each copy, so this also catches an id used twice in the same list.
    if (!copy.id.starts_with(kCopyPrefix) || unit_exists(units, copy.id)) {
      return refusal("Copies require unique user-copy- IDs.");
    }
    const PaintUnit* source = nullptr;
    // Only units cut from the stored page are searched, so a copy cannot serve as the source of
    // another, and changes already made to markup in `units` are not carried over.
    for (const PaintUnit& s : sources->units) {
      if (s.layer.id == copy.source_layer_id) {
        source = &s;
        break;
      }
    }
    if (source == nullptr) return refusal("Copy source must be an original layer.");
    PaintUnit unit = *source;

    // Every copy of one source reads the same fragment: it is parsed once.
    auto parsed = parsed_sources.find(source->layer.id);
    if (parsed == parsed_sources.end()) {
      std::string text = wrapped::wrap(unit.markup);
      auto doc = parse_fragment(text);
      if (!doc) return std::unexpected(std::move(doc.error()));
      parsed = parsed_sources.emplace(source->layer.id, ParsedSource{std::move(text), std::move(*doc)}).first;
    }
    // Entries of a std::map do not move when others are added, so these references hold for the
    // whole iteration. Later copies share the text, so it is not edited in place.
    const std::string& text = parsed->second.text;
    const xml::Document* doc = &parsed->second.doc;

    IdMap ids;
    for (const xml::Node& node : doc->nodes()) {
      if (node.kind != xml::NodeKind::Element) continue;
      for (const xml::Attribute& a : node.attributes) {
        if (a.local != "id") continue;
        // The image slot's element takes the bare copy id, because image_slot_id is set to that id
        // below and the two must agree. For copy user-copy-7, "photo" as the image slot becomes
        // "user-copy-7" and "clip" becomes "user-copy-7-clip".
        const bool image_slot = unit.layer.image_slot_id && a.value == *unit.layer.image_slot_id;
        ids.emplace(a.value, image_slot ? copy.id : copy.id + "-" + a.value);
        break;
      }
    }

    std::vector<Splice> edits;
    for (const xml::Node& node : doc->nodes()) {
      if (node.kind != xml::NodeKind::Element) continue;
      for (const xml::Attribute& a : node.attributes) {
        if (a.local != "id" && ids.empty()) continue;
        std::string value = renamed_value(a, ids);
        // Attributes that do not change keep their source bytes.
        if (value == a.value) continue;
        // The parsed value has its references already replaced, so it is escaped again before it
        // goes back between quotes.
        edits.push_back(Splice{a.whole, a.local + "=\"" + escape(value) + "\""});
      }
    }
    const std::string edited = apply_splices(text, std::move(edits));
    unit.markup = std::string(wrapped::unwrap(edited));

    // A text block takes precedence: its slots are copied through its lines, and text_slot_id is
    // consulted only for a layer without a block.
    if (unit.layer.text_block_id) {
      if (auto ok = copy_block(out, *unit.layer.text_block_id, copy.id, ids); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      unit.layer.text_block_id = copy.id;
    } else if (unit.layer.text_slot_id) {
      const Slot* slot = slot_named(out.text_slots, *unit.layer.text_slot_id);
      if (slot == nullptr) return refusal("Missing copied text slot.");
      auto copied = renamed_slot(*slot, copy.id, ids, "Missing copied text paint.");
      if (!copied) return std::unexpected(std::move(copied.error()));
      // From here `slot` may dangle. The new slot bears the copy's own id, which is what
      // copy_text_replacements looks for.
      out.text_slots.push_back(std::move(*copied));
      unit.layer.text_slot_id = copy.id;
    }
    if (unit.layer.image_slot_id) unit.layer.image_slot_id = copy.id;
    unit.layer.id = copy.id;
    units.push_back(std::move(unit));
  }
  return out;
}

std::expected<void, AppError> copy_text_replacements(std::vector<PaintUnit>& units, std::string_view defs,
                                                     std::span<const Slot> slots, const Selection& selection,
                                                     const RenderFonts& fonts) {
  using namespace copies;
  for (const LayerCopy& copy : selection.layer_copies) {
    auto entry = selection.replacements.find(copy.id);
    if (entry == selection.replacements.end()) continue;
    PaintUnit* unit = nullptr;
    for (PaintUnit& u : units) {
      // A unit without a text slot compares unequal to any id, so copies made through a block are
      // not found.
      if (u.layer.text_slot_id == copy.id) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return refusal("Copied text uses a block edit, not an individual slot.");
    auto replaced = replace_copy(wrapped::wrap(unit->markup, defs), slots, {{copy.id, entry->second}}, fonts);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    // The length must be that of the `defs` passed to wrap. The layer's text is set only after the
    // replacement succeeded, so it does not run ahead of the markup.
    unit->markup = std::string(wrapped::unwrap(*replaced, defs.size()));
    unit->layer.text = entry->second;
  }
  return {};
}

std::expected<void, AppError> validate_groups(std::span<const PaintUnit> units, std::span<const LayerGroup> groups) {
  using namespace copies;
  if (groups.size() > kMaxLayerGroups) return refusal("Too many layer groups.");
  // The sets hold views into `units` and `groups`, which outlive them.
  std::set<std::string_view> layers;
  for (const PaintUnit& u : units) layers.insert(u.layer.id);
  std::set<std::string_view> group_ids;
  std::set<std::string_view> members;
  for (const LayerGroup& g : groups) {
    if (auto ok = identifier(g.id); !ok) return std::unexpected(std::move(ok.error()));
    if (!group_ids.insert(g.id).second || g.name.size() > kMaxGroupNameBytes || g.layer_ids.size() < 2) {
      return refusal("Groups require a unique ID and at least two layers.");
    }
    for (const std::string& member : g.layer_ids) {
      // `members` spans all groups, so a layer belongs to one group at most: after {a, b}, a group
      // {b, c} is refused at b.
      if (!layers.contains(member) || !members.insert(member).second) {
        return refusal("Group members must be distinct existing layers.");
      }
    }
  }
  return {};
}

}  // namespace zorv::carousel_templates
