/*
 * Loads, edits and saves the facts of one entity's profile, and keeps the identity fact and the
 * feed's identity row in step. The single-fact edits share one path: take the entity's lock, load,
 * change the list in memory, prepare the change with BrainOps, save, leave the lock's scope, then
 * publish. Preparing comes before the save so that a refusal leaves the file untouched, and
 * publishing comes after it so that a failed save is not published. upsert_profile_fact stands
 * apart: it checks the registry, tells BrainOps nothing and applies its own cap. upsert_identity
 * builds on update_profile_fact, then appends to or rewrites the feed.
 */
#include "memory/profile.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/brain_ops.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/reconcile.hpp"
#include "memory/revisions.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;
using types::ClientProfile;
using types::MemoryItem;
using types::ProfileFact;

namespace {

constexpr std::string_view kIdentityRewriteWhy =
    "upsert_identity replaces the identity feed row so the Brain map stays a singleton; called "
    "from sync MCP handlers and brand analysis";

// T appears only in the return type and cannot be deduced from the error, so callers have to name
// it.
template <class T>
std::expected<T, AppError> profile_failure(AppError error) {
  return std::unexpected(std::move(error));
}

// The stored profile as written, without the history migration: missing or unparseable with
// no backup that parses is empty.
std::expected<ClientProfile, AppError> read_profile_file(const fs::path& path) {
  // The parser is handed over so that a backup is judged by the same test as the main file. The
  // result has two layers: an error means the read itself failed, an empty optional means there
  // was no profile to be had.
  auto loaded = fsutil::load_or_recover(
      path, [](std::string_view bytes) -> std::expected<ClientProfile, AppError> {
        auto profile = json::from_text<ClientProfile>(bytes);
        if (!profile) return std::unexpected(profile.error().to_app_error());
        return std::move(*profile);
      });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded).value_or(ClientProfile{});
}

// Keys are compared exactly, and the first match in list order wins. The iterator dies with any
// push_back or erase on the list, so callers finish with it before they add or remove facts.
std::vector<ProfileFact>::iterator find_fact(ClientProfile& profile, std::string_view key) {
  return std::find_if(profile.facts.begin(), profile.facts.end(),
                      [&](const ProfileFact& f) { return f.key == key; });
}

// Trust follows from the label that confidence_for_source gives the source, not from the label
// stored in a fact. Every label other than inferred passes.
bool trusted_source(std::string_view source) {
  return ProfileFact::confidence_for_source(source) != types::kConfidenceInferred;
}

// The onboarding cap: the pinned facts in list order, then the newest unpinned facts within the
// cap. `cut` gets the unpinned facts left out, in list order.
std::vector<ProfileFact> onboarding_keep(const std::vector<ProfileFact>& facts,
                                         std::vector<ProfileFact>& cut) {
  std::vector<ProfileFact> kept;
  std::vector<std::size_t> unpinned;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (facts[i].pinned) {
      kept.push_back(facts[i]);
    } else {
      unpinned.push_back(i);
    }
  }
  // Indexes are sorted rather than facts, so `facts` stays in list order for the last loop. Facts
  // with equal times keep their list order.
  std::stable_sort(unpinned.begin(), unpinned.end(), [&](std::size_t a, std::size_t b) {
    return facts[a].updated_at > facts[b].updated_at;
  });
  // The test comes before the subtraction because the sizes are unsigned and would wrap with more
  // pinned facts than the cap. With a cap of 60, 10 pinned and 51 unpinned facts leave room for
  // 50, so the oldest unpinned one is cut. With 60 or more pinned, room is 0: every unpinned fact
  // is cut and the pinned ones stay, even beyond the cap.
  const std::size_t room = kept.size() >= kOnboardingFactCap ? 0 : kOnboardingFactCap - kept.size();
  std::vector<bool> taken(facts.size(), false);
  for (std::size_t n = 0; n < unpinned.size() && n < room; ++n) {
    kept.push_back(facts[unpinned[n]]);
    taken[unpinned[n]] = true;
  }
  // A second walk over `facts` gives `cut` its list order. `kept` has another order by now: pinned
  // facts first, then unpinned ones from newest to oldest.
  for (std::size_t i = 0; i < facts.size(); ++i)
    if (!facts[i].pinned && !taken[i]) cut.push_back(facts[i]);
  return kept;
}

}  // namespace

std::expected<ClientProfile, AppError> load_profile(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto profile = read_profile_file(*dir / kProfileFile);
  // Only the returned copy gains the histories; they reach the disk once a caller saves that copy.
  if (profile) profile->migrate_versioned_facts();
  return profile;
}

std::expected<void, AppError> save_profile(std::string_view entity_id,
                                           const ClientProfile& profile) {
  // The id is resolved first, so one that client_dir refuses causes neither a snapshot nor a
  // write.
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The snapshot is what lets a user undo a cap or a mistaken edit, but a brain whose history
  // cannot be written must still take the user's change.
  (void)snapshot_before_write_in(fsutil::data_root(), entity_id, kProfileStore,
                                 kProfileWriteReason);
  // This has to follow the snapshot, which is taken of the file as it stands before the write. The
  // backups made here are what read_profile_file can fall back on when the main file no longer
  // parses.
  return fsutil::save_with_backup(*dir / kProfileFile, json::to_pretty(profile));
}

std::expected<ClientProfile, AppError> update_profile_fact(std::string_view entity_id,
                                                           ProfileFact fact) {
  // Holds the fact as it will be stored, with its merged history, because `fact` itself may be
  // moved into the list before the change is built.
  ProfileFact changed;
  std::expected<ClientProfile, AppError> profile;
  const std::shared_ptr<BrainOps> ops = brain_ops();
  BrainChange change{.kind = "fact_set"};
  change_intents::Prepared prepared;
  {
    // The shared pointer is declared before the guard and so destroyed after it, which keeps the
    // mutex alive until it has been unlocked.
    const std::shared_ptr<EntityMutex> files = brain_file_lock(entity_id);
    std::lock_guard held(*files);
    profile = load_profile(entity_id);
    if (!profile) return profile;
    // For an existing key the result of push_value is ignored: even if the value did not change,
    // the pin may have, so the fact is saved and published either way.
    if (auto it = find_fact(*profile, fact.key); it != profile->facts.end()) {
      (void)it->push_value(fact.value, fact.source, fact.updated_at);
      it->pinned = fact.pinned;
      changed = *it;
    } else {
      fact.seed_history();
      // The copy has to be made before the move on the next line empties `fact`.
      changed = fact;
      profile->facts.push_back(std::move(fact));
    }
    change.fact = changed;
    // If preparing fails, the function returns before the save, and the edit is dropped with the
    // in-memory profile.
    auto announced = ops->prepare_change(entity_id, change);
    if (!announced) return std::unexpected(std::move(announced.error()));
    prepared = std::move(*announced);
    // A failed save leaves `prepared` to settle itself once the lock is released.
    if (auto saved = save_profile(entity_id, *profile); !saved)
      return profile_failure<ClientProfile>(std::move(saved.error()));
  }
  // Runs after the inner scope has released the lock, and only once the save has succeeded.
  ops->publish_change(entity_id, change, std::move(prepared));
  return profile;
}

std::expected<ClientProfile, AppError> pin_fact(std::string_view entity_id, std::string_view key,
                                                bool pinned) {
  bool found = false;
  std::expected<ClientProfile, AppError> profile;
  const std::shared_ptr<BrainOps> ops = brain_ops();
  // Depends on the arguments alone, so it can be built before the lock is taken. It carries the
  // key, not the fact.
  const BrainChange change{.kind = pinned ? "fact_pin" : "fact_unpin", .key = std::string(key)};
  change_intents::Prepared prepared;
  {
    const std::shared_ptr<EntityMutex> files = brain_file_lock(entity_id);
    std::lock_guard held(*files);
    profile = load_profile(entity_id);
    if (!profile) return profile;
    if (auto it = find_fact(*profile, key); it != profile->facts.end()) {
      it->pinned = pinned;
      found = true;
      auto announced = ops->prepare_change(entity_id, change);
      if (!announced) return std::unexpected(std::move(announced.error()));
      prepared = std::move(*announced);
    }
    // A failed save leaves `prepared` to settle itself once the lock is released.
    if (auto saved = save_profile(entity_id, *profile); !saved)
      return profile_failure<ClientProfile>(std::move(saved.error()));
  }
  // When no fact had the key, `prepared` was never filled, so there is nothing to publish although
  // the profile was saved.
  if (found) ops->publish_change(entity_id, change, std::move(prepared));
  return profile;
}

std::expected<ClientProfile, AppError> delete_fact(std::string_view entity_id,
                                                   std::string_view key) {
  bool removed = false;
  std::expected<ClientProfile, AppError> profile;
  const std::shared_ptr<BrainOps> ops = brain_ops();
  const BrainChange change{.kind = "fact_delete", .key = std::string(key)};
  change_intents::Prepared prepared;
  {
    const std::shared_ptr<EntityMutex> files = brain_file_lock(entity_id);
    std::lock_guard held(*files);
    profile = load_profile(entity_id);
    if (!profile) return profile;
    std::optional<ProfileFact> first;
    // The copy is taken before the erase because the audit row needs the content of the fact,
    // which is gone from the list afterwards.
    if (auto it = find_fact(*profile, key); it != profile->facts.end()) first = *it;
    removed = std::erase_if(profile->facts, [&](const ProfileFact& f) { return f.key == key; }) > 0;
    if (removed) {
      auto announced = ops->prepare_change(entity_id, change);
      if (!announced) return std::unexpected(std::move(announced.error()));
      prepared = std::move(*announced);
      // The digest is computed over the very string stored as the snapshot, so the two can be
      // checked against each other. The audit row is written before the profile, so that a
      // deletion is not saved without its record.
      const std::string snapshot = json::to_compact(*first);
      const std::string digest = hash::sha256_hex(snapshot);
      const std::string actor = memory_audit::local_actor();
      if (auto audited = memory_audit::record(entity_id, "fact_delete", memory_audit::kOriginLocal,
                                              actor, key, digest, snapshot, std::nullopt);
          !audited)
        return profile_failure<ClientProfile>(std::move(audited.error()));
    }
    // A failed save leaves `prepared` to settle itself once the lock is released.
    if (auto saved = save_profile(entity_id, *profile); !saved)
      return profile_failure<ClientProfile>(std::move(saved.error()));
  }
  if (removed) {
    ops->publish_change(entity_id, change, std::move(prepared));
    // The first argument ends in a fresh UUID, so deleting the same key twice gives two distinct
    // strings.
    memory_audit::breadcrumb(
        fmt::format("fact-delete-local:{}:{}:{}", entity_id, key, ids::uuid_v4()),
        fmt::format("profile fact deleted (local) for {}: {}", entity_id, key));
  }
  return profile;
}

std::expected<ClientProfile, AppError> upsert_profile_fact(std::string_view entity_id,
                                                           std::string_view key,
                                                           const nlohmann::json& value) {
  // The registry is loaded before the key is looked at, so an unreadable registry is reported even
  // when the key is empty as well.
  auto registry = workspace::neighbours::load_registry();
  if (!registry) return profile_failure<ClientProfile>(std::move(registry.error()));
  const std::string trimmed(text::trim(key));
  if (trimmed.empty()) return profile_failure<ClientProfile>(AppError::client(400, "Fact key required"));
  const bool known =
      std::any_of(registry->clients.begin(), registry->clients.end(),
                  [&](const types::Client& c) { return c.id == entity_id; }) ||
      std::any_of(registry->talents.begin(), registry->talents.end(),
                  [&](const types::Talent& t) { return t.id == entity_id; });
  if (!known) {
    return profile_failure<ClientProfile>(
        AppError::client(404, fmt::format("No client or talent {} found", entity_id)));
  }
  // A registry row's id is not trusted as a path on its own.
  auto dir = client_dir(entity_id);
  if (!dir) return profile_failure<ClientProfile>(std::move(dir.error()));

  // Taken only once the checks have passed, so a refused call does not wait for the entity's
  // files.
  const std::shared_ptr<EntityMutex> files = brain_file_lock(entity_id);
  std::lock_guard held(*files);
  // Reads the stored form rather than calling load_profile, so the save below does not write
  // migrated histories for facts this call leaves alone.
  auto profile = read_profile_file(*dir / kProfileFile);
  if (!profile) return profile;
  const std::string now = timefmt::now_rfc3339();
  if (auto it = find_fact(*profile, trimmed); it != profile->facts.end()) {
    (void)it->push_value(value, kOnboardingSource, now);
  } else {
    // Counted before the new fact is added: 59 facts grow to 60 and nothing is cut, while 60 grow
    // to 61 and the cap applies. Setting an existing key does not reach this branch, so it cannot
    // trigger a cut.
    const std::size_t before = profile->facts.size();
    profile->facts.push_back(
        ProfileFact::create(trimmed, value, std::string(kOnboardingSource), false, now));
    if (before >= kOnboardingFactCap) {
      std::vector<ProfileFact> cut;
      std::vector<ProfileFact> kept = onboarding_keep(profile->facts, cut);
      // The shorter list replaces the full one only after the cut facts are on record. If
      // recording fails, the list is saved over the cap, and the next new key tries the cut again.
      if (record_set_aside_facts("upsert_profile_fact", entity_id, cut, kOnboardingFactCap))
        profile->facts = std::move(kept);
    }
  }
  if (auto saved = save_profile(entity_id, *profile); !saved)
    return profile_failure<ClientProfile>(std::move(saved.error()));
  return profile;
}

// Wider than find_fact, which compares keys exactly: " Identity " passes here but would not be
// found there.
bool is_identity_key(std::string_view key) {
  return text::to_ascii_lowercase(text::trim(key)) == kIdentityKey;
}

// The JSON type is lost: the number 42 and the string "42" both give the text 42.
std::string fact_value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump_compact(value);
}

// The fact's source goes into the row's source_chat_id, the field upsert_identity compares with
// its own source.
MemoryItem memory_from_identity_fact(std::string_view entity_id, const ProfileFact& fact) {
  return MemoryItem{ids::uuid_v4(),      std::string(entity_id), std::string(),
                    std::string(kIdentityKind), fact_value_text(fact.value), fact.source,
                    fact.updated_at};
}

std::expected<MemoryItem, AppError> upsert_identity(std::string_view entity_id,
                                                    std::string_view text_in,
                                                    std::string_view source) {
  // Trimming comes first, so leading white space does not use up the character limit.
  const std::string identity(text::cut_to_chars(text::trim(text_in), kIdentityChars));
  if (identity.empty()) return profile_failure<MemoryItem>(AppError::client(400, "Identity text is empty"));
  auto dir = client_dir(entity_id);
  if (!dir) return profile_failure<MemoryItem>(std::move(dir.error()));
  if (auto made = fsutil::create_dir_all(*dir); !made)
    return profile_failure<MemoryItem>(std::move(made.error()));

  std::expected<ClientProfile, AppError> profile;
  {
    // Held for the load only. The later steps go through update_profile_fact, which takes the lock
    // itself.
    const std::shared_ptr<EntityMutex> files = brain_file_lock(entity_id);
    std::lock_guard held(*files);
    profile = load_profile(entity_id);
  }
  if (!profile) return profile_failure<MemoryItem>(std::move(profile.error()));
  // An inferred source gives way only when the stored fact came from a trusted one. The answer is
  // then the first identity row of the feed or, if the feed has none, a row built from the fact
  // and not stored.
  if (!trusted_source(source)) {
    if (auto it = find_fact(*profile, kIdentityKey);
        it != profile->facts.end() && trusted_source(it->source)) {
      auto feed = read_memory_feed(entity_id);
      if (!feed) return profile_failure<MemoryItem>(std::move(feed.error()));
      for (const MemoryItem& row : *feed)
        if (row.kind == kIdentityKind) return row;
      return memory_from_identity_fact(entity_id, *it);
    }
  }

  // One time serves both the fact and the new row, so the pair carries the same stamp.
  const std::string now = timefmt::now_rfc3339();
  auto feed = read_memory_feed(entity_id);
  if (!feed) return profile_failure<MemoryItem>(std::move(feed.error()));
  // Collects the id of each row read here; it goes to write_memory_feed along with the rewritten
  // list.
  KnownIds known;
  known.reserve(feed->size());
  std::vector<std::string> identity_ids;
  // Points into `feed`, which therefore has to stay unchanged while this is in use. With several
  // identity rows it ends on the last, but it is read only when there is exactly one.
  const MemoryItem* standing = nullptr;
  for (const MemoryItem& row : *feed) {
    known.insert(row.id);
    if (row.kind != kIdentityKind) continue;
    identity_ids.push_back(row.id);
    standing = &row;
  }
  const auto set_fact = [&]() -> std::expected<void, AppError> {
    auto set = update_profile_fact(
        entity_id, ProfileFact::create(std::string(kIdentityKey), identity, std::string(source),
                                       true, now));
    if (!set) return std::unexpected(std::move(set.error()));
    return {};
  };

  // A single row with the same text and source keeps its id, and the feed is not written. The fact
  // is set all the same, which covers a profile where it is absent or differs.
  if (identity_ids.size() == 1 && standing->text == identity &&
      standing->source_chat_id == std::optional<std::string>(std::string(source))) {
    if (auto set = set_fact(); !set) return profile_failure<MemoryItem>(std::move(set.error()));
    return *standing;
  }

  const MemoryItem row{ids::uuid_v4(), std::string(entity_id), std::string(),
                       std::string(kIdentityKind), identity, std::string(source), now};
  // With no old row there is nothing to remove, so a plain append does and the steps for admitting
  // and withdrawing removals are skipped.
  if (identity_ids.empty()) {
    if (auto set = set_fact(); !set) return profile_failure<MemoryItem>(std::move(set.error()));
    if (auto appended = append_memory_item(entity_id, row); !appended)
      return profile_failure<MemoryItem>(std::move(appended.error()));
    return row;
  }

  const std::shared_ptr<BrainOps> ops = brain_ops();
  if (auto admitted = ops->admit_memory_removals(entity_id, identity_ids); !admitted)
    return profile_failure<MemoryItem>(std::move(admitted.error()));
  // Published, the removals would delete on the other devices the rows this one keeps.
  const auto withdraw = [&] {
    // A failure here is only logged, because the caller is already returning the error that led to
    // the withdrawal.
    if (auto withdrawn = ops->withdraw_memory_removals(entity_id, identity_ids); !withdrawn) {
      log::logger(kMemoryLogTarget)
          ->warn("withdrawing the identity row removals of {} failed: {}", entity_id,
                 withdrawn.error().message());
    }
  };
  if (auto set = set_fact(); !set) {
    withdraw();
    return profile_failure<MemoryItem>(std::move(set.error()));
  }
  // The other rows keep their order and the new identity row goes last: a feed of 5 rows with 2
  // identity rows becomes 3 + 1 = 4.
  std::vector<MemoryItem> items;
  items.reserve(feed->size());
  for (const MemoryItem& item : *feed)
    if (item.kind != kIdentityKind) items.push_back(item);
  items.push_back(row);
  // The new row's operation is recorded before the feed is rewritten.
  const BrainChange change{.kind = "memory_add", .item = row};
  auto prepared = ops->prepare_change(entity_id, change);
  if (!prepared) {
    withdraw();
    return profile_failure<MemoryItem>(std::move(prepared.error()));
  }
  if (auto written = write_memory_feed(entity_id, items,
                                       FeedLockState::not_held(known, kIdentityRewriteWhy),
                                       kIdentityUpsertReason);
      !written) {
    // The feed was not rewritten, so both halves are taken back: the removal of the old rows and
    // the addition of the new one.
    withdraw();
    prepared->withdraw();
    return profile_failure<MemoryItem>(std::move(written.error()));
  }
  // The new row is already in the feed by now, so its addition is published even when finishing
  // the removals failed; that error is answered afterwards.
  auto finished = ops->finish_memory_removals(entity_id);
  ops->publish_change(entity_id, change, std::move(*prepared));
  if (!finished) return profile_failure<MemoryItem>(std::move(finished.error()));
  return row;
}

}  // namespace zorv::memory
