// The merge of pulled payloads by field stamps as it was written first, kept beside the current
// one while both exist: every payload shape of the generated cases must come out of both alike.
#include <cstddef>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "sync/field_stamps.hpp"
#include "sync/internal/stamp_keys.hpp"

namespace zorv::sync::field_stamps {
namespace reference {

namespace {

using MergeJson = nlohmann::json;
using IncomingStamps = std::map<std::string, std::string, std::less<>>;

// The string-valued members of the payload's "_stamps" object.
IncomingStamps incoming_stamps_of(const MergeJson& incoming) {
  IncomingStamps out;
  auto stamps = incoming.find("_stamps");
  // Without a usable "_stamps" object the map is empty, so the merge treats all members of the
  // payload as unstamped and takes them at `now`.
  if (stamps == incoming.end() || !stamps->is_object()) return out;
  for (const auto& [name, at] : stamps->items()) {
    // A stamp that is not a string, such as 3, is dropped, and its member then counts as
    // unstamped.
    if (at.is_string()) out.emplace(name, at.get<std::string>());
  }
  return out;
}

// The pointer leads into `stamps` and is valid as long as that map lives. Null means that the
// payload has no stamp for the key.
const std::string* stamp_in(const IncomingStamps& stamps, std::string_view key) {
  auto it = stamps.find(key);
  return it == stamps.end() ? nullptr : &it->second;
}

bool names_a_hold(const IncomingStamps& stamps) {
  // The map is sorted by bytes, so keys with the prefix stand together and lower_bound lands on
  // the first of them, if there is one. Looking at that single key is enough. The plain key
  // "holds" sorts before "holds." and does not count.
  auto it = stamps.lower_bound(internal::kHoldPrefix);
  return it != stamps.end() && std::string_view(it->first).starts_with(internal::kHoldPrefix);
}

// An entry's text; an absent entry is "null".
std::string entry_text(const MergeJson* entry) {
  return entry ? json::dump_compact(*entry) : std::string("null");
}

// Project id to entry; of entries sharing a project id the last one counts.
std::map<std::string, const MergeJson*, std::less<>> index_holds(const MergeJson* holds) {
  std::map<std::string, const MergeJson*, std::less<>> index;
  if (!holds || !holds->is_array()) return index;
  for (const MergeJson& entry : *holds) {
    // insert_or_assign makes the later duplicate win, where emplace would keep the first. The
    // values are pointers into the array, so the array must stay unchanged while the index is in
    // use.
    index.insert_or_assign(std::string(internal::hold_project_id(entry)), &entry);
  }
  return index;
}

// A member that is missing or not a string sorts as the empty text.
std::string_view sort_text(const MergeJson& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  // get_ref gives the string inside the entry. A copy made with get would be gone on return and
  // leave the view dangling.
  return it->get_ref<const std::string&>();
}

void note_superseded(StampMerge& out, const std::string& name) {
  // Names keep the order in which they were first reported, and a repeated one is ignored.
  if (std::find(out.superseded.begin(), out.superseded.end(), name) == out.superseded.end()) {
    out.superseded.push_back(name);
  }
}

// The member "holds" of a talent, merged entry by entry under the hold keys; sets the merged
// array (sorted) and the member stamp of "holds".
void merge_hold_entries(FieldMap& fields, const IncomingStamps& stamps, MergeJson& merged,
                        const MergeJson& pulled, std::string_view now, StampMerge& out) {
  auto held = merged.find("holds");
  // `merged` began as a copy of the local talent, so this points at the local array inside the
  // object being built. The index and the kept entries point there too, which is why
  // merged["holds"] is replaced in the very last statement.
  const MergeJson* local = held != merged.end() ? &*held : nullptr;
  const auto local_index = index_holds(local);
  const auto pulled_index = index_holds(&pulled);

  std::set<std::string, std::less<>> projects;
  for (const auto& [id, entry] : local_index) projects.insert(id);
  for (const auto& [id, entry] : pulled_index) projects.insert(id);
  // The stamped keys join the ids of both arrays so that removals are seen: with no entry on
  // either side and a stamp for "holds.x", project x is still visited and gets a stamp with the
  // text "null".
  for (auto it = stamps.lower_bound(internal::kHoldPrefix);
       it != stamps.end() && std::string_view(it->first).starts_with(internal::kHoldPrefix); ++it) {
    projects.insert(it->first.substr(internal::kHoldPrefix.size()));
  }

  // The entries that stay, each with its text: the pulled ones' texts are their stamps' too,
  // and the member stamp's text is the texts joined.
  struct Kept {
    const MergeJson* entry;
    std::string text;
  };
  std::vector<Kept> output;
  output.reserve(projects.size());
  bool overwritten = false;
  for (const std::string& project : projects) {
    const std::string key = std::string(internal::kHoldPrefix) + project;
    const auto le = local_index.find(project);
    const auto ie = pulled_index.find(project);
    const MergeJson* local_entry = le == local_index.end() ? nullptr : le->second;
    const MergeJson* pulled_entry = ie == pulled_index.end() ? nullptr : ie->second;
    auto stored = fields.find(key);
    const std::string* t = stamp_in(stamps, key);

    // Without a pulled stamp, absence is no removal, so the pulled side wins only if it has an
    // entry. With a pulled stamp and no stored one it wins even when absent, which removes the
    // local entry. With both, the later time decides.
    bool pulled_wins = false;
    if (!t) {
      pulled_wins = pulled_entry != nullptr;
    } else if (stored == fields.end()) {
      pulled_wins = true;
    } else {
      const int order = compare_stamp_times(*t, stored->second.at);
      // On a tie the pulled text wins unless it is smaller. An absent side reads as "null", and
      // "n" sorts before "{", so an object entry beats an absence from whichever side it comes.
      // Equal texts count as a pulled win, which takes over the pulled stamp without a change.
      pulled_wins = order > 0 ||
                    (order == 0 && !(entry_text(pulled_entry) < entry_text(local_entry)));
    }
    if (!pulled_wins) {
      if (local_entry) output.push_back(Kept{local_entry, json::dump_compact(*local_entry)});
      continue;
    }
    // The first part is true when exactly one side is missing. Once it is false and local_entry is
    // set, pulled_entry is set too, so the dereference in the second part is sound.
    const bool differs = (local_entry == nullptr) != (pulled_entry == nullptr) ||
                         (local_entry && !json::json_equal(*local_entry, *pulled_entry));
    if (differs) {
      out.changed = true;
      if (stored != fields.end() && stored->second.local) overwritten = true;
    }
    std::string text = entry_text(pulled_entry);
    // The text is copied here before the next statement moves it into the stamp; the other order
    // would leave the kept entry without its text.
    if (pulled_entry) output.push_back(Kept{pulled_entry, text});
    fields[key] = FieldStamp{t ? *t : std::string(now), std::move(text), false};
  }
  if (overwritten) note_superseded(out, "holds");

  // The entries arrive in ascending project id from the set, and the stable sort keeps that order
  // where both sort texts are equal, as with entries whose project_id is no string.
  std::stable_sort(output.begin(), output.end(), [](const Kept& a, const Kept& b) {
    const std::string_view fa = sort_text(*a.entry, "from");
    const std::string_view fb = sort_text(*b.entry, "from");
    if (fa != fb) return fa < fb;
    return sort_text(*a.entry, "project_id") < sort_text(*b.entry, "project_id");
  });
  MergeJson result = MergeJson::array();
  std::string result_text = "[";
  for (const Kept& k : output) {
    // A length above 1 means that something follows the opening bracket, so the comma goes between
    // entries only. The text built this way matches the compact dump of the array without dumping
    // it again.
    if (result_text.size() > 1) result_text += ',';
    result_text += k.text;
    result.push_back(*k.entry);
  }
  result_text += ']';

  auto member = fields.find("holds");
  const std::string* th = stamp_in(stamps, "holds");
  std::string at;
  // The member stamp takes the later of the pulled and stored times: with 2026-03-01 stored and
  // 2026-01-02 pulled it stays at March. A tie keeps the stored text, and `now` serves only when
  // neither exists.
  if (th && (member == fields.end() || compare_stamp_times(*th, member->second.at) > 0)) {
    at = *th;
  } else if (member != fields.end()) {
    at = member->second.at;
  } else {
    at = std::string(now);
  }
  // The local mark survives only if the result equals the local array, order included, so mere
  // sorting clears it. This must be worked out before the two assignments below, which replace the
  // stamp that `member` points to and the array behind `local`.
  const bool keeps_local = member != fields.end() && member->second.local && local &&
                           json::json_equal(*local, result);
  fields["holds"] = FieldStamp{std::move(at), std::move(result_text), keeps_local};
  merged["holds"] = std::move(result);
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
  // The walk follows the stamps, not the entries. With entries a and b and stamps for a and gone,
  // it writes holds.a with its text and holds.gone with "null", and nothing for b.
  for (auto it = stamps.lower_bound(internal::kHoldPrefix);
       it != stamps.end() && std::string_view(it->first).starts_with(internal::kHoldPrefix); ++it) {
    auto text = texts.find(it->first);
    fields[it->first] =
        FieldStamp{it->second, text == texts.end() ? std::string("null") : text->second, false};
  }
}

}  // namespace

// A payload that is no object replaces everything; without a local object the payload is taken
// whole; otherwise members are merged one by one into a copy of the local value. Stamps are
// changed directly in `store`, so a caller that needs the earlier state must copy it first.
StampMerge old_merge_incoming(StampStore& store, std::string_view entity_type,
                          std::string_view entity_id, const MergeJson* local,
                          const MergeJson& incoming, std::string_view now) {
  StampMerge out;
  if (!incoming.is_object()) {
    out.merged = incoming;
    out.changed = true;
    return out;
  }
  const IncomingStamps stamps = incoming_stamps_of(incoming);
  // Indexing creates the entity if it is new, so even an empty payload leaves an empty field map
  // behind. The return above comes first, and a payload that is no object leaves the store
  // untouched.
  FieldMap& fields = store.entities[internal::entity_key(entity_type, entity_id)];
  const bool talent = entity_type == "talent";

  if (!local || !local->is_object()) {
    out.merged = MergeJson::object();
    for (const auto& [name, value] : incoming.items()) {  // ascending byte order
      if (name == "_stamps") continue;
      const std::string* t = stamp_in(stamps, name);
      fields[name] = FieldStamp{t ? *t : std::string(now), json::dump_compact(value), false};
      out.merged[name] = value;
    }
    // This reads the holds out of the merged value, so it has to follow the loop that fills it.
    if (talent) record_first_hold_stamps(fields, stamps, out.merged);
    out.changed = true;
    return out;
  }

  const bool hold_entries = talent && names_a_hold(stamps);
  // Starting from the local value keeps the members that the payload does not mention. Holds are
  // merged only when the payload has a "holds" member; stamps for single entries do nothing
  // without it.
  out.merged = *local;
  for (const auto& [name, value] : incoming.items()) {
    if (name == "_stamps") continue;
    if (hold_entries && name == "holds") {
      merge_hold_entries(fields, stamps, out.merged, value, now, out);
      continue;
    }
    const auto held = out.merged.find(name);
    const bool has_local = held != out.merged.end();
    auto stored = fields.find(name);
    const std::string* t = stamp_in(stamps, name);
    if (t && stored != fields.end()) {
      const int order = compare_stamp_times(*t, stored->second.at);
      if (order < 0) continue;
      // A tie goes to the greater text. A member missing locally counts as the empty text, which
      // nothing is smaller than, so the pulled value is taken.
      if (order == 0 &&
          json::dump_compact(value) < (has_local ? json::dump_compact(*held) : std::string())) {
        continue;
      }
    }
    if (!has_local || !json::json_equal(*held, value)) {
      out.changed = true;
      if (stored != fields.end() && stored->second.local) note_superseded(out, name);
    }
    // The stamp is replaced even when the values are equal, which clears a local mark once the
    // pulled side has caught up.
    fields[name] = FieldStamp{t ? *t : std::string(now), json::dump_compact(value), false};
    out.merged[name] = value;
  }
  return out;
}

}  // namespace reference

namespace {

using Json = nlohmann::json;

// Random payload parts from small pools, so that ids, times and texts collide often.
class Gen {
 public:
  explicit Gen(unsigned seed) : random_(seed), id_style_(seed % 3) {}
  // Gives 0 to n - 1 for a positive n. The engine's raw output is fixed by the standard, so a seed
  // gives the same case everywhere; adding or removing a call shifts all the later choices of that
  // seed.
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  std::string time() {
    // The first and third texts are one instant, and so are the second and fourth, so ties between
    // differently written stamps come up often. The last two are no times at all.
    static const char* const times[] = {"2026-01-01T00:00:00+00:00", "2026-01-02T00:00:00+00:00",
                                        "2026-01-01T01:00:00+01:00", "2026-01-02T00:00:00Z",
                                        "2026-01-01T00:00:00.5+00:00", "not a time", ""};
    return times[pick(7)];
  }
  // Project ids of one of three forms per seed: short, sharing a long prefix and differing only
  // past their eighth byte, or each a prefix of the next.
  std::string project(int i) const {
    // Odd numbers give studio-a-project-1 and the like, even ones studio-b-project-2, so the odd
    // ids sort first. In the next form 0 is "p" and 2 is "paa".
    if (id_style_ == 1) return std::string(i % 2 ? "studio-a-" : "studio-b-") + "project-" + std::to_string(i);
    if (id_style_ == 2) return "p" + std::string(static_cast<std::size_t>(i), 'a');
    return "p" + std::to_string(i);
  }
  Json entry() {
    if (pick(12) == 0) return pick(2) ? Json("odd") : Json(7);
    Json e = Json::object();
    // 0 to 9 give a text id, 10 and 11 a number, 12 and 13 no project_id at all.
    const int id = pick(14);
    if (id < 10) e["project_id"] = project(id);
    else if (id < 12) e["project_id"] = id;  // not a string
    if (pick(4)) e["from"] = "2026-0" + std::to_string(1 + pick(3)) + "-01";
    if (pick(2)) e["state"] = pick(2) ? "pencilled" : "confirmed";
    return e;
  }
  Json holds() {
    Json h = Json::array();
    const int n = pick(9);
    for (int i = 0; i < n; ++i) h.push_back(entry());
    return h;
  }
  Json talent(bool with_stamps) {
    Json t = {{"id", "t1"}, {"name", pick(2) ? "Ada" : "Bea"}};
    if (pick(5)) t["holds"] = pick(8) ? holds() : Json("not a list");
    if (pick(3) == 0) t["rate"] = pick(3);
    if (!with_stamps) return t;
    Json stamps = Json::object();
    for (const char* name : {"holds", "name", "rate"})
      if (pick(2)) stamps[name] = time();
    // Stamps are drawn without regard to the entries in the array, so some fall on projects that
    // are absent and act as removals.
    for (int i = 0; i < 10; ++i)
      if (pick(3) == 0) stamps["holds." + project(i)] = pick(10) ? Json(time()) : Json(3);
    if (pick(8) == 0) stamps["holds."] = time();
    // An empty stamp object is attached without a further draw, so the payloads include both an
    // empty "_stamps" and none.
    if (pick(2) || stamps.empty()) t["_stamps"] = stamps;
    return t;
  }
  FieldMap stored() {
    FieldMap fields;
    for (const char* name : {"holds", "name", "rate", "id"})
      if (pick(2)) fields[name] = FieldStamp{time(), pick(2) ? "\"Ada\"" : "null", pick(2) == 0};
    for (int i = 0; i < 10; ++i)
      if (pick(3) == 0)
        fields["holds." + project(i)] =
            FieldStamp{time(), json::dump_compact(entry()), pick(2) == 0};
    return fields;
  }

 private:
  std::mt19937 random_;
  unsigned id_style_;
};

TEST(FieldStampsOldMerge, EveryGeneratedPayloadMergesAsTheFirstMergeDid) {
  const char* now = "2026-05-01T00:00:00+00:00";
  for (unsigned seed = 0; seed < 4000; ++seed) {
    Gen gen(seed);
    const std::string type = gen.pick(6) ? "talent" : "client";
    StampStore store;
    if (gen.pick(5)) store.entities[type + ":t1"] = gen.stored();
    const bool has_local = gen.pick(6) != 0;
    const Json local = gen.talent(false);
    const Json incoming = gen.pick(20) ? gen.talent(true) : Json("whole");
    StampStore old_store = store;
    const StampMerge was = reference::old_merge_incoming(old_store, type, "t1",
                                                         has_local ? &local : nullptr, incoming, now);
    // The copy must be taken before the next call changes `store`. The third run hands its payload
    // over as an rvalue and must end with the same result and the same stamps.
    StampStore moved_store = store;
    const StampMerge got = merge_incoming(store, type, "t1", has_local ? &local : nullptr, incoming, now);
    Json given = incoming;
    const StampMerge moved = merge_incoming(moved_store, type, "t1", has_local ? &local : nullptr,
                                            std::move(given), now);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": local " + local.dump() + " incoming " +
                 incoming.dump());
    EXPECT_EQ(json::dump_compact(got.merged), json::dump_compact(was.merged));
    EXPECT_EQ(got.changed, was.changed);
    EXPECT_EQ(got.superseded, was.superseded);
    EXPECT_TRUE(store == old_store);
    EXPECT_EQ(json::dump_compact(moved.merged), json::dump_compact(was.merged));
    EXPECT_EQ(moved.changed, was.changed);
    EXPECT_EQ(moved.superseded, was.superseded);
    EXPECT_TRUE(moved_store == old_store);
    // Stops at the first seed that differs, whose number and payloads the trace has printed.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zorv::sync::field_stamps
