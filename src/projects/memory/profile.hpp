#pragma once
// zorv::memory profile: the profile of a brain entity ("profile.json" in its folder, one
// ClientProfile, pretty JSON with timestamped backups) and the operations on single facts: set,
// pin, delete, the onboarding upsert of a plain key and value, and the identity fact, which one
// identity row of the memory feed mirrors.
//
// Locks: load_profile and save_profile take none; every operation here that loads, changes and
// saves the profile holds the entity's brain_file_lock (distill_lock.hpp) for that cycle only,
// so that two operations at once never overwrite each other's change. upsert_identity takes it
// per profile step and never across its feed rewrite. BrainOps members are called with no lock
// of this module held.
// Threads: any thread; everything blocks on file access.
// Failure: AppError (the path-segment error of an id that client_dir refuses, Io, Json, Client
// for the refusals named below); a failed write leaves the old file whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

inline constexpr std::string_view kIdentityKey = "identity";
inline constexpr std::string_view kIdentityKind = "identity";
inline constexpr std::size_t kIdentityChars = 4000;
// Facts the onboarding upsert keeps when it adds one.
inline constexpr std::size_t kOnboardingFactCap = 60;
inline constexpr std::string_view kOnboardingSource = "onboarding";
inline constexpr std::string_view kProfileWriteReason = "profile-write";
// The removal reason of identity rows that a new identity replaces.
inline constexpr std::string_view kIdentityUpsertReason = "identity-upsert";

// The entity's profile: missing is empty; damaged is its newest backup that parses (written
// back), or empty when none does; a file that cannot be read (and has no backup that parses) is
// the Io error. Facts without a history are given one (not written back).
[[nodiscard]] std::expected<types::ClientProfile, AppError> load_profile(std::string_view entity_id);
// A revision snapshot of the stored profile ("profile-write", its failure ignored), then the
// profile written pretty with save_with_backup. The caller holds brain_file_lock.
[[nodiscard]] std::expected<void, AppError> save_profile(std::string_view entity_id,
                                                         const types::ClientProfile& profile);

// Sets one fact: an existing key takes the value through its history (push_value with the fact's
// source and updated_at) and the fact's pin; a new key is appended, given a one-entry history and
// the confidence of its source when it arrives without history. Then BrainOps::op_fact_set with
// the stored fact. Answers the saved profile.
[[nodiscard]] std::expected<types::ClientProfile, AppError> update_profile_fact(
    std::string_view entity_id, types::ProfileFact fact);
// Pins or unpins the first fact with the key; the profile is saved either way, op_fact_pin only
// when a fact had the key.
[[nodiscard]] std::expected<types::ClientProfile, AppError> pin_fact(std::string_view entity_id,
                                                                     std::string_view key,
                                                                     bool pinned);
// Removes every fact with the key. When one went: the "fact_delete" audit row first (its failure
// is answered and the profile is not written), then the save, op_fact_delete and the breadcrumb.
[[nodiscard]] std::expected<types::ClientProfile, AppError> delete_fact(std::string_view entity_id,
                                                                        std::string_view key);
// The onboarding upsert: the key trimmed (Client 400 "Fact key required" when nothing is left),
// the entity a client or talent of the registry (Client 404 "No client or talent <id> found"),
// the value set with the source "onboarding" and the time now, the pin kept. A new fact added to
// a list of kOnboardingFactCap or more facts cuts it to the pinned facts and the newest unpinned
// ones within the cap; the facts cut are recorded as set aside first (reconcile.hpp), and when
// that record cannot be written nothing is cut. No migration, no BrainOps, no audit row.
[[nodiscard]] std::expected<types::ClientProfile, AppError> upsert_profile_fact(
    std::string_view entity_id, std::string_view key, const nlohmann::json& value);

// The key, trimmed of white space, is "identity" in any ASCII case.
bool is_identity_key(std::string_view key);
// A JSON string's content; any other value as compact JSON.
std::string fact_value_text(const nlohmann::json& value);
// The identity row a fact stands for: a new id, the entity, no project, kind "identity", the
// fact's value text, its source and its updated_at. Writes nothing.
types::MemoryItem memory_from_identity_fact(std::string_view entity_id,
                                            const types::ProfileFact& fact);
// Sets the identity: the text trimmed and cut to kIdentityChars characters (Client 400
// "Identity text is empty" when nothing is left); the pinned "identity" fact; exactly one
// identity row in the feed, carrying the text (older ones recorded as removed with
// kIdentityUpsertReason). An inferred source never replaces an identity from a trusted one: it
// answers the standing row and writes nothing. Answers the row that stands for the identity.
// When the feed rewrite fails the admitted removals are withdrawn (the fact stays set).
[[nodiscard]] std::expected<types::MemoryItem, AppError> upsert_identity(
    std::string_view entity_id, std::string_view text, std::string_view source);

}  // namespace zorv::memory
