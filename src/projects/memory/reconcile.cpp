/*
 * Folds memory items into a profile as facts, holds the list to a cap and logs the facts that fall
 * out. reconcile_profile takes the entity's lock around load, fold and save, while
 * fold_items_into_profile takes none and relies on its caller. Facts over the cap are written to
 * the log before they leave the list, so a failed log write means no cut. unacked_evicted_facts
 * reads the log back, filtered by the acknowledgement time and the keys now in the profile, and
 * ack_evicted_facts moves that time forward without touching the log.
 */
#include "memory/reconcile.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "memory/brain_events.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/profile.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;
using types::ProfileFact;

namespace {

constexpr std::string_view kAutoSource = "auto";
// A fact with this source is left alone by the fold, as a pinned one is.
constexpr std::string_view kManualSource = "manual";

bool confident(std::string_view confidence) {
  return confidence == types::kConfidenceTeam || confidence == types::kConfidenceClient;
}

// The cap's wider test: the stored label, or else the label of the source.
bool trusted_for_cap(const ProfileFact& fact) {
  // Either label is enough: a fact stored as inferred still counts when its source maps to team or
  // client.
  return confident(fact.confidence) || confident(ProfileFact::confidence_for_source(fact.source));
}

// The family is the key up to its first underscore, in lower case: "Brand_voice" and "brand_color"
// share "brand". Without an underscore find gives npos, and the whole key is the family.
std::string fact_family(std::string_view key) {
  return unicode::to_lower_full(key.substr(0, key.find('_')));
}

// Round robin over the families of `pass` (indexes into `facts`), newest first, until `room`
// is used up. Appends what it takes to `taken`.
void take_round_robin(const std::vector<ProfileFact>& facts, std::vector<std::size_t> pass,
                      std::size_t& room, std::vector<std::size_t>& taken) {
  std::stable_sort(pass.begin(), pass.end(), [&](std::size_t a, std::size_t b) {
    return facts[a].updated_at > facts[b].updated_at;
  });
  // Families line up by their newest fact, because `pass` is already sorted when they are first
  // met.
  std::vector<std::vector<std::size_t>> families;
  std::unordered_map<std::string, std::size_t> family_at;
  for (std::size_t i : pass) {
    auto [at, added] = family_at.try_emplace(fact_family(facts[i].key), families.size());
    if (added) families.emplace_back();
    families[at->second].push_back(i);
  }
  // Each round takes at most one fact per family, so a large family cannot crowd out a small one.
  // With room for 3 and the families [a1, a2, a3] and [b1], the result is a1, b1, a2.
  for (std::size_t round = 0; room > 0; ++round) {
    bool took = false;
    for (const std::vector<std::size_t>& family : families) {
      if (room == 0) return;
      if (round >= family.size()) continue;
      taken.push_back(family[round]);
      --room;
      took = true;
    }
    // A round that takes nothing means the families are used up. The room left over stays in the
    // caller's variable for the next pass.
    if (!took) return;
  }
}

std::shared_ptr<spdlog::logger> reconcile_log() { return log::logger(kMemoryLogTarget); }

}  // namespace

CappedFacts cap_facts_diverse(const std::vector<ProfileFact>& facts, std::size_t cap) {
  std::vector<std::size_t> taken;
  std::vector<std::size_t> trusted;
  std::vector<std::size_t> inferred;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (facts[i].pinned) {
      taken.push_back(i);
    } else if (trusted_for_cap(facts[i])) {
      trusted.push_back(i);
    } else {
      inferred.push_back(i);
    }
  }
  // Trusted facts are served first and inferred ones share what remains. With a cap of 5 and 2
  // pinned facts the room is 3: 4 trusted facts fill it and leave nothing for inferred ones, while
  // 1 trusted fact leaves 2 places. Pinned facts stay even beyond the cap.
  std::size_t room = taken.size() >= cap ? 0 : cap - taken.size();
  take_round_robin(facts, std::move(trusted), room, taken);
  take_round_robin(facts, std::move(inferred), room, taken);

  CappedFacts out;
  out.kept.reserve(taken.size());
  std::vector<bool> kept(facts.size(), false);
  // The kept list follows the order of taking, not the order of `facts`: pinned, then trusted,
  // then inferred.
  for (std::size_t i : taken) {
    out.kept.push_back(facts[i]);
    kept[i] = true;
  }
  // Every fact not kept is set aside, a second fact of a kept key too: the log is the only
  // way back for it.
  for (std::size_t i = 0; i < facts.size(); ++i)
    if (!kept[i]) out.set_aside.push_back(facts[i]);
  return out;
}

bool record_set_aside_facts(std::string_view caller, std::string_view entity_id,
                            const std::vector<ProfileFact>& facts, std::uint64_t cap) {
  // Nothing to record counts as success, so the caller may go ahead with its kept list.
  if (facts.empty()) return true;
  const auto failed = [&](const AppError& error) {
    reconcile_log()->warn("could not record evicted facts for {}: {}", entity_id, error.message());
    return false;
  };
  auto dir = client_dir(entity_id);
  if (!dir) return failed(dir.error());
  if (auto made = fsutil::create_dir_all(*dir); !made) return failed(made.error());
  // All rows of one cut share this time, so a single acknowledgement covers them together.
  EvictedFact row{std::string(entity_id), timefmt::now_rfc3339(), cap, {}};
  std::string rows;
  nlohmann::json keys = nlohmann::json::array();
  for (const ProfileFact& fact : facts) {
    row.fact = fact;
    // Newlines go between rows only; the text handed to the append has none at its end.
    if (!rows.empty()) rows += '\n';
    rows += json::to_compact(row);
    keys.push_back(fact.key);
  }
  // One append: the rows of one cap are all in the log or the cap does not happen.
  if (auto appended = fsutil::append_jsonl_capped(*dir / kEvictedFactsFile, rows,
                                                  kEvictedLogCapBytes, kEvictedLogBackups);
      !appended)
    return failed(appended.error());

  std::string joined;
  for (const ProfileFact& fact : facts) {
    if (!joined.empty()) joined += ", ";
    joined += fact.key;
  }
  reconcile_log()->info("{}({}): set aside {} unpinned facts over the {}-fact cap: {}", caller,
                        entity_id, facts.size(), cap, joined);
  // Sent only after the rows are in the log, so its outcome does not change the answer.
  nlohmann::json payload = nlohmann::json::object();
  payload["client_id"] = std::string(entity_id);
  payload["count"] = facts.size();
  payload["cap"] = cap;
  payload["keys"] = std::move(keys);
  (void)emit_brain_event(kFactsEvictedEvent, payload);
  return true;
}

std::uint32_t fold_items_into_profile(std::string_view entity_id, types::ClientProfile& profile,
                                      const std::vector<types::MemoryItem>& items,
                                      ProjectInferred project_inferred) {
  std::vector<ProfileFact>& facts = profile.facts;
  // normalize_kind of each fact's key, worked out once per fact.
  std::vector<std::optional<std::string>> normal_keys;
  // Runs parallel to `facts`: index n in both is the same fact, so whatever appends to one has to
  // append to the other.
  normal_keys.reserve(facts.size() + items.size());
  for (const ProfileFact& fact : facts) normal_keys.push_back(normalize_kind(fact.key));

  std::uint32_t changed = 0;
  for (const types::MemoryItem& item : items) {
    const std::string& key = item.kind;
    const std::string_view source = item.source_chat_id && !item.source_chat_id->empty()
                                        ? std::string_view(*item.source_chat_id)
                                        : kAutoSource;
    const bool inferred =
        ProfileFact::confidence_for_source(source) == types::kConfidenceInferred;
    if (inferred && !item.project_id.empty() && project_inferred == ProjectInferred::Skip) continue;
    // A fact matches by its own key or by its normalized one. An empty optional equals no key, so
    // such a fact can match only by its own.
    std::size_t match = 0;
    while (match < facts.size() && facts[match].key != key && normal_keys[match] != key) ++match;
    if (match < facts.size()) {
      ProfileFact& fact = facts[match];
      // These two tests decide who may overwrite: manual and pinned facts stay as they are, and an
      // inferred item cannot replace a value whose source maps to team or client.
      if (fact.source == kManualSource || fact.pinned) continue;
      if (inferred && confident(ProfileFact::confidence_for_source(fact.source))) continue;
      if (fact.push_value(item.text, source, item.created_at)) ++changed;
      continue;
    }
    // The new fact joins the search at once, so a later item of the same kind goes into its
    // history instead of adding a second fact.
    facts.push_back(ProfileFact::create(key, item.text, std::string(source), false, item.created_at));
    normal_keys.push_back(normalize_kind(key));
    ++changed;
  }

  if (facts.size() > kFactCap) {
    CappedFacts capped = cap_facts_diverse(facts);
    if (record_set_aside_facts("reconcile_profile", entity_id, capped.set_aside, kFactCap))
      facts = std::move(capped.kept);
  }
  // Counts facts created and values changed before the cap, so a fact counted here may have been
  // set aside since.
  return changed;
}

std::expected<std::uint32_t, AppError> reconcile_profile(
    std::string_view entity_id, const std::vector<types::MemoryItem>& items,
    ProjectInferred project_inferred) {
  const std::shared_ptr<EntityMutex> files = brain_file_lock(entity_id);
  std::lock_guard held(*files);
  auto profile = load_profile(entity_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  const std::uint32_t changed = fold_items_into_profile(entity_id, *profile, items, project_inferred);
  // Saved even when `changed` is zero, since the cap or the history migration may still have
  // altered the profile.
  if (auto saved = save_profile(entity_id, *profile); !saved)
    return std::unexpected(std::move(saved.error()));
  return changed;
}

std::expected<std::vector<EvictedFact>, AppError> unacked_evicted_facts(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto text = fsutil::read_file_bytes(*dir / kEvictedFactsFile);
  if (!text) {
    // No log file simply means no evicted facts to show; other read errors are passed on.
    if (text.error().io_kind() == IoKind::NotFound) return std::vector<EvictedFact>{};
    return std::unexpected(std::move(text.error()));
  }
  std::string acked_at;
  // A missing or unreadable acknowledgement is not an error: no time is set, and no row is held
  // back on its account.
  auto ack = fsutil::load_or_recover(
      *dir / kEvictedAckFile, [](std::string_view bytes) -> std::expected<EvictedAck, AppError> {
        auto read = json::from_text<EvictedAck>(bytes);
        if (!read) return std::unexpected(read.error().to_app_error());
        return std::move(*read);
      });
  if (ack && *ack) acked_at = std::move((*ack)->acked_at);
  // A key that is back in the profile needs no notice. If the profile cannot be loaded, the set
  // stays empty and this filter drops nothing.
  std::unordered_set<std::string> profile_keys;
  if (auto profile = load_profile(entity_id))
    for (ProfileFact& fact : profile->facts) profile_keys.insert(std::move(fact.key));

  std::vector<EvictedFact> rows;
  // Lines that do not parse are skipped. A row stamped exactly at the acknowledgement time counts
  // as acknowledged.
  for_each_jsonl_line(*text, [&](std::string_view line) {
    auto row = json::from_text<EvictedFact>(line);
    if (!row || row->evicted_at <= acked_at || profile_keys.contains(row->fact.key)) return;
    rows.push_back(std::move(*row));
  });
  std::stable_sort(rows.begin(), rows.end(), [](const EvictedFact& a, const EvictedFact& b) {
    return a.evicted_at > b.evicted_at;
  });
  std::vector<EvictedFact> out;
  // Rows come newest first, so the first one seen for a key is its latest: "tone" set aside at
  // 10:00 and at 12:00 shows only the 12:00 row. The row limit counts distinct keys, not log
  // lines.
  std::unordered_set<std::string> seen;
  for (EvictedFact& row : rows) {
    if (out.size() == kUnackedEvictedRows) break;
    if (seen.insert(row.fact.key).second) out.push_back(std::move(row));
  }
  return out;
}

std::expected<void, AppError> ack_evicted_facts(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The folder may not exist yet, and the acknowledgement file needs it.
  if (auto made = fsutil::create_dir_all(*dir); !made) return made;
  return fsutil::write_atomic(*dir / kEvictedAckFile,
                              json::to_compact(EvictedAck{timefmt::now_rfc3339()}));
}

}  // namespace zorv::memory
