// Merging pulled payloads against the local value by field stamps, a talent's holds entry by
// entry (field_stamps.hpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "sync/field_stamps.hpp"
#include "sync/internal/stamp_keys.hpp"

namespace zorv::sync::field_stamps {

namespace {

using MergeJson = nlohmann::json;
// The string-valued members of the payload's "_stamps" object by name in byte order (the
// object's own order), as views into the payload.
using IncomingStamps = std::vector<std::pair<std::string_view, const std::string*>>;

IncomingStamps incoming_stamps_of(const MergeJson& incoming) {
  IncomingStamps out;
  auto stamps = incoming.find("_stamps");
  if (stamps == incoming.end() || !stamps->is_object()) return out;
  const auto& members = stamps->get_ref<const MergeJson::object_t&>();
  out.reserve(members.size());
  for (const auto& [name, at] : members) {
    if (at.is_string()) out.emplace_back(name, &at.get_ref<const std::string&>());
  }
  return out;
}

IncomingStamps::const_iterator stamps_from(const IncomingStamps& stamps, std::string_view name) {
  return std::lower_bound(stamps.begin(), stamps.end(), name,
                          [](const auto& entry, std::string_view key) { return entry.first < key; });
}

const std::string* stamp_in(const IncomingStamps& stamps, std::string_view key) {
  auto it = stamps_from(stamps, key);
  return it == stamps.end() || it->first != key ? nullptr : it->second;
}

bool is_hold_stamp(const IncomingStamps& stamps, IncomingStamps::const_iterator it) {
  return it != stamps.end() && it->first.starts_with(internal::kHoldPrefix);
}

bool names_a_hold(const IncomingStamps& stamps) {
  return is_hold_stamp(stamps, stamps_from(stamps, internal::kHoldPrefix));
}

// An entry's text; an absent entry is "null".
std::string entry_text(const MergeJson* entry) {
  return entry ? json::dump_compact(*entry) : std::string("null");
}

// A member that is missing or not a string sorts as the empty text.
std::string_view sort_text(const MergeJson& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

void note_superseded(StampMerge& out, const std::string& name) {
  if (std::find(out.superseded.begin(), out.superseded.end(), name) == out.superseded.end()) {
    out.superseded.push_back(name);
  }
}

// The length of the longest prefix that every text shares.
template <class Range, class Text>
std::size_t common_prefix(const Range& items, Text text) {
  auto it = std::begin(items);
  if (it == std::end(items)) return 0;
  const std::string_view first = text(*it);
  std::size_t n = first.size();
  for (++it; it != std::end(items) && n > 0; ++it) {
    const std::string_view other = text(*it);
    n = std::min(n, other.size());
    n = static_cast<std::size_t>(
        std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(n), other.begin())
            .first -
        first.begin());
  }
  return n;
}

// Eight bytes of `s` from `from` on as one big-endian number, short texts padded with zeros: a
// smaller key means a smaller text in byte order, and equal keys leave the order to the texts.
std::uint64_t order_key(std::string_view s, std::size_t from) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key <<= 8;
    if (from + i < s.size()) key |= static_cast<unsigned char>(s[from + i]);
  }
  return key;
}

// Byte order of two texts that share their first `from` bytes, their keys compared first.
int compare_keyed(std::uint64_t ka, std::string_view a, std::uint64_t kb, std::string_view b,
                  std::size_t from) {
  if (ka != kb) return ka < kb ? -1 : 1;
  return a.substr(from).compare(b.substr(from));
}

// Project id (hold_project_id) to entry, sorted by project id; of entries sharing a project id
// the last one counts. The ids are views into `holds`.
using HoldIndex = std::vector<std::pair<std::string_view, const MergeJson*>>;
HoldIndex index_hold_entries(const MergeJson* holds) {
  static const std::string kProjectId = "project_id";
  HoldIndex index;
  if (!holds || !holds->is_array()) return index;
  index.reserve(holds->size());
  for (const MergeJson& entry : *holds) {
    std::string_view id;
    if (entry.is_object()) {
      const auto& members = entry.get_ref<const MergeJson::object_t&>();
      auto it = members.find(kProjectId);
      if (it != members.end() && it->second.is_string())
        id = it->second.get_ref<const std::string&>();
    }
    index.emplace_back(id, &entry);
  }
  // Entries are in array order, so the address breaks ties as the position would.
  const std::size_t shared = common_prefix(index, [](const auto& e) { return e.first; });
  struct Keyed {
    std::uint64_t key;
    std::pair<std::string_view, const MergeJson*> item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(index.size());
  for (const auto& item : index) keyed.push_back(Keyed{order_key(item.first, shared), item});
  std::sort(keyed.begin(), keyed.end(), [shared](const Keyed& a, const Keyed& b) {
    const int order = compare_keyed(a.key, a.item.first, b.key, b.item.first, shared);
    return order != 0 ? order < 0 : a.item.second < b.item.second;
  });
  // The last of each run of one id stays.
  index.clear();
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i + 1 < keyed.size() && keyed[i + 1].item.first == keyed[i].item.first) continue;
    index.push_back(keyed[i].item);
  }
  return index;
}

// One project id of a "holds" merge with its local entry, pulled entry and pulled hold stamp.
struct HoldSlot {
  std::string_view project;
  const MergeJson* local = nullptr;
  const MergeJson* pulled = nullptr;
  const std::string* stamp = nullptr;
};

// Every project id once, in byte order: the two indexes and the incoming hold stamps, three
// sorted lists, merged in one walk.
std::vector<HoldSlot> hold_slots(const HoldIndex& local_index, const HoldIndex& pulled_index,
                                 const IncomingStamps& stamps) {
  const auto is_hold = [&](IncomingStamps::const_iterator it) { return is_hold_stamp(stamps, it); };
  std::vector<HoldSlot> slots;
  slots.reserve(local_index.size() + pulled_index.size());
  auto a = local_index.begin();
  auto b = pulled_index.begin();
  auto c = stamps_from(stamps, internal::kHoldPrefix);
  const auto stamp_id = [&] { return c->first.substr(internal::kHoldPrefix.size()); };
  for (;;) {
    const bool has_a = a != local_index.end();
    const bool has_b = b != pulled_index.end();
    const bool has_c = is_hold(c);
    if (!has_a && !has_b && !has_c) break;
    std::string_view next;
    bool set = false;
    const auto offer = [&](std::string_view id) {
      if (!set || id.compare(next) < 0) next = id;
      set = true;
    };
    if (has_a) offer(a->first);
    if (has_b) offer(b->first);
    if (has_c) offer(stamp_id());
    HoldSlot slot{next};
    if (has_a && a->first.size() == next.size() && a->first == next) slot.local = (a++)->second;
    if (has_b && b->first.size() == next.size() && b->first == next) slot.pulled = (b++)->second;
    if (has_c && stamp_id() == next) slot.stamp = (c++)->second;
    slots.push_back(slot);
  }
  return slots;
}

// An entry that stays, with its text and sort keys: the pulled ones' texts are their stamps' too,
// and the member stamp's text is the texts joined.
struct KeptHold {
  const MergeJson* entry;
  const std::string* text;  // a local entry's in `local_texts`, else its stamp's in `fields`
  std::string_view from;
  std::string_view project;  // its "project_id" as sort_text reads it (its hold id)
  bool pulled;               // an entry of `pulled`, moved from it when `steal` allows
};

struct KeptHolds {
  std::vector<KeptHold> entries;
  std::vector<std::string> local_texts;
};

// Decides each slot between its local and its pulled entry by the hold stamps, stamping the
// winners in `fields` (the stored hold keys walked alongside); answers the entries that stay.
KeptHolds keep_hold_winners(FieldMap& fields, const std::vector<HoldSlot>& slots,
                            std::string_view now, StampMerge& out) {
  KeptHolds kept;
  std::vector<KeptHold>& output = kept.entries;
  std::vector<std::string>& local_texts = kept.local_texts;
  output.reserve(slots.size());
  local_texts.reserve(slots.size());  // never grows past: the texts stay where they are
  const auto keep = [&](const MergeJson* entry, const std::string* text, std::string_view project,
                        bool from_pulled) {
    output.push_back(KeptHold{entry, text, sort_text(*entry, "from"), project, from_pulled});
  };
  bool overwritten = false;
  auto stored = fields.lower_bound(std::string(internal::kHoldPrefix));
  const auto stored_suffix = [&](FieldMap::iterator it) -> std::optional<std::string_view> {
    if (it == fields.end() || !std::string_view(it->first).starts_with(internal::kHoldPrefix))
      return std::nullopt;
    return std::string_view(it->first).substr(internal::kHoldPrefix.size());
  };
  std::string key(internal::kHoldPrefix);
  for (const HoldSlot& slot : slots) {
    const std::string_view project = slot.project;
    // The stored hold keys are walked alongside: the first one not before this project.
    bool has_stored = false;
    for (auto suffix = stored_suffix(stored); suffix; suffix = stored_suffix(stored)) {
      const int order = suffix->compare(project);
      if (order >= 0) {
        has_stored = order == 0;
        break;
      }
      ++stored;
    }
    const MergeJson* local_entry = slot.local;
    const MergeJson* pulled_entry = slot.pulled;
    const std::string* t = slot.stamp;

    bool pulled_wins = false;
    if (!t) {
      pulled_wins = pulled_entry != nullptr;
    } else if (!has_stored) {
      pulled_wins = true;
    } else {
      const int order = compare_stamp_times(*t, stored->second.at);
      pulled_wins = order > 0 ||
                    (order == 0 && !(entry_text(pulled_entry) < entry_text(local_entry)));
    }
    if (!pulled_wins) {
      if (local_entry) {
        local_texts.push_back(json::dump_compact(*local_entry));
        keep(local_entry, &local_texts.back(), project, false);
      }
      continue;
    }
    // Whether the entries differ is asked only while the answer can still change the outcome.
    const bool overwrites_local = has_stored && stored->second.local;
    if (!out.changed || (overwrites_local && !overwritten)) {
      const bool differs = (local_entry == nullptr) != (pulled_entry == nullptr) ||
                           (local_entry && !json::json_equal(*local_entry, *pulled_entry));
      if (differs) {
        out.changed = true;
        if (overwrites_local) overwritten = true;
      }
    }
    FieldStamp* placed = nullptr;
    if (has_stored) {
      placed = &stored->second;
      placed->at.assign(t ? std::string_view(*t) : now);
      placed->v = entry_text(pulled_entry);
      placed->local = false;
    } else {
      key.resize(internal::kHoldPrefix.size());
      key += project;
      placed = &fields
                    .emplace_hint(stored, key,
                                  FieldStamp{t ? *t : std::string(now), entry_text(pulled_entry),
                                             false})
                    ->second;
    }
    // Map nodes stay where they are: the text is read from the stamp once the walk is done.
    if (pulled_entry) keep(pulled_entry, &placed->v, project, true);
  }
  if (overwritten) note_superseded(out, "holds");
  return kept;
}

// By "from", then by project id, ties in walk order.
void sort_kept_holds(std::vector<KeptHold>& output) {
  const std::size_t from_shared = common_prefix(output, [](const KeptHold& k) { return k.from; });
  const std::size_t project_shared =
      common_prefix(output, [](const KeptHold& k) { return k.project; });
  struct Keyed {
    std::uint64_t from;
    std::uint64_t project;
    std::size_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    keyed.push_back(Keyed{order_key(output[i].from, from_shared),
                          order_key(output[i].project, project_shared), i});
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    const KeptHold& ka = output[a.at];
    const KeptHold& kb = output[b.at];
    int order = compare_keyed(a.from, ka.from, b.from, kb.from, from_shared);
    if (order == 0) order = compare_keyed(a.project, ka.project, b.project, kb.project,
                                          project_shared);
    return order != 0 ? order < 0 : a.at < b.at;
  });
  std::vector<KeptHold> sorted;
  sorted.reserve(output.size());
  for (const Keyed& k : keyed) sorted.push_back(output[k.at]);
  output = std::move(sorted);
}

// The merged array and its text, the kept texts joined.
std::pair<MergeJson, std::string> joined_holds(const std::vector<KeptHold>& output, bool steal) {
  MergeJson result = MergeJson::array();
  result.get_ref<MergeJson::array_t&>().reserve(output.size());
  std::size_t text_size = 2;
  for (const KeptHold& k : output) text_size += k.text->size() + 1;
  std::string result_text;
  result_text.reserve(text_size);
  result_text += '[';
  for (const KeptHold& k : output) {
    if (result_text.size() > 1) result_text += ',';
    result_text += *k.text;
    if (steal && k.pulled) {
      // `pulled` is the caller's own: the entry is taken over rather than copied.
      result.push_back(std::move(*const_cast<MergeJson*>(k.entry)));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    } else {
      result.push_back(*k.entry);
    }
  }
  result_text += ']';
  return {std::move(result), std::move(result_text)};
}

// The member stamp of "holds": the later of the pulled and stored times, local only while the
// merged array is still the local one.
void stamp_holds_member(FieldMap& fields, const IncomingStamps& stamps, MergeJson& merged,
                        const MergeJson* local, MergeJson result, std::string result_text,
                        std::string_view now) {
  auto member = fields.find("holds");
  const std::string* th = stamp_in(stamps, "holds");
  std::string at;
  if (th && (member == fields.end() || compare_stamp_times(*th, member->second.at) > 0)) {
    at = *th;
  } else if (member != fields.end()) {
    at = member->second.at;
  } else {
    at = std::string(now);
  }
  const bool keeps_local = member != fields.end() && member->second.local && local &&
                           json::json_equal(*local, result);
  fields["holds"] = FieldStamp{std::move(at), std::move(result_text), keeps_local};
  merged["holds"] = std::move(result);
}

// The member "holds" of a talent, merged entry by entry under the hold keys; sets the merged
// array (sorted) and the member stamp of "holds". `local` is the local value's "holds" member
// (none when it has none). The project ids, the indexes, the incoming hold stamps and the stored
// hold keys are all in byte order, and are walked side by side.
void merge_hold_entries(FieldMap& fields, const IncomingStamps& stamps, MergeJson& merged,
                        const MergeJson* local, const MergeJson& pulled, bool steal,
                        std::string_view now, StampMerge& out) {
  const HoldIndex local_index = index_hold_entries(local);
  const HoldIndex pulled_index = index_hold_entries(&pulled);
  const std::vector<HoldSlot> slots = hold_slots(local_index, pulled_index, stamps);
  KeptHolds kept = keep_hold_winners(fields, slots, now, out);
  sort_kept_holds(kept.entries);
  auto [result, result_text] = joined_holds(kept.entries, steal);
  stamp_holds_member(fields, stamps, merged, local, std::move(result), std::move(result_text),
                     now);
}

// The entry stamps of a talent seen for the first time: only the hold keys the pulled payload
// stamps, each with its entry's text ("null" for a key whose entry is not in the array).
void record_first_hold_stamps(FieldMap& fields, const IncomingStamps& stamps,
                              const MergeJson& merged) {
  std::map<std::string, std::string, std::less<>> texts;
  if (auto holds = merged.find("holds"); holds != merged.end() && holds->is_array()) {
    for (const MergeJson& entry : *holds) {
      texts.insert_or_assign(internal::hold_key(entry), json::dump_compact(entry));
    }
  }
  for (auto it = stamps_from(stamps, internal::kHoldPrefix); is_hold_stamp(stamps, it); ++it) {
    auto text = texts.find(it->first);
    fields[std::string(it->first)] =
        FieldStamp{*it->second, text == texts.end() ? std::string("null") : text->second, false};
  }
}

// The merge of both overloads; with `steal` the pulled values are moved out of `incoming`, which
// is the caller's own and not read again.
StampMerge merge_payload(StampStore& store, std::string_view entity_type,
                         std::string_view entity_id, const MergeJson* local,
                         const MergeJson& incoming, bool steal, std::string_view now) {
  const auto take = [steal](const MergeJson& value) -> MergeJson {
    if (steal) return std::move(const_cast<MergeJson&>(value));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return value;
  };
  StampMerge out;
  if (!incoming.is_object()) {
    out.merged = take(incoming);
    out.changed = true;
    return out;
  }
  const IncomingStamps stamps = incoming_stamps_of(incoming);
  FieldMap& fields = store.entities[internal::entity_key(entity_type, entity_id)];
  const bool talent = entity_type == "talent";

  if (!local || !local->is_object()) {
    out.merged = MergeJson::object();
    for (const auto& [name, value] : incoming.items()) {  // ascending byte order
      if (name == "_stamps") continue;
      const std::string* t = stamp_in(stamps, name);
      fields[name] = FieldStamp{t ? *t : std::string(now), json::dump_compact(value), false};
      out.merged[name] = take(value);
    }
    if (talent) record_first_hold_stamps(fields, stamps, out.merged);
    out.changed = true;
    return out;
  }

  const bool hold_entries = talent && names_a_hold(stamps);
  // The local holds are merged entry by entry into a new array: the copy leaves them out.
  const MergeJson* local_holds = nullptr;
  if (hold_entries && incoming.contains("holds")) {
    out.merged = MergeJson::object();
    for (const auto& [name, value] : local->items()) {
      if (name == "holds") {
        local_holds = &value;
        continue;
      }
      out.merged[name] = value;
    }
  } else {
    out.merged = *local;
  }
  for (const auto& [name, value] : incoming.items()) {
    if (name == "_stamps") continue;
    if (hold_entries && name == "holds") {
      merge_hold_entries(fields, stamps, out.merged, local_holds, value, steal, now, out);
      continue;
    }
    const auto held = out.merged.find(name);
    const bool has_local = held != out.merged.end();
    auto stored = fields.find(name);
    const std::string* t = stamp_in(stamps, name);
    if (t && stored != fields.end()) {
      const int order = compare_stamp_times(*t, stored->second.at);
      if (order < 0) continue;
      if (order == 0 &&
          json::dump_compact(value) < (has_local ? json::dump_compact(*held) : std::string())) {
        continue;
      }
    }
    if (!has_local || !json::json_equal(*held, value)) {
      out.changed = true;
      if (stored != fields.end() && stored->second.local) note_superseded(out, name);
    }
    fields[name] = FieldStamp{t ? *t : std::string(now), json::dump_compact(value), false};
    out.merged[name] = take(value);
  }
  return out;
}

}  // namespace

StampMerge merge_incoming(StampStore& store, std::string_view entity_type,
                          std::string_view entity_id, const MergeJson* local,
                          const MergeJson& incoming, std::string_view now) {
  return merge_payload(store, entity_type, entity_id, local, incoming, false, now);
}

StampMerge merge_incoming(StampStore& store, std::string_view entity_type,
                          std::string_view entity_id, const MergeJson* local,
                          MergeJson&& incoming, std::string_view now) {
  return merge_payload(store, entity_type, entity_id, local, incoming, true, now);
}

}  // namespace zorv::sync::field_stamps
