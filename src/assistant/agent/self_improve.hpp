#pragma once
// zorv::agent::self_improve: the learned lessons. Short one-line lessons about failed and
// recovered turns, struggling sub-agents and preferences the user stated, kept in
// "harness-lessons.jsonl" in the data root (one file for the installation, told apart by
// scope; written whole through save_with_backup) and shown as a numbered block at the end of
// later system prompts. A user lesson is also copied into the brain of the scope's client
// (TurnMemoryHooks::record_lesson).
//
// Nothing here fails its caller: text too short, secret-looking or injection-looking is not
// recorded; failed saves, project look-ups and brain updates are ignored. Every recording names
// the account generation of the turn it comes from and runs under an account write for it: once
// that account has moved on (another user signed in, the data was reset), the lesson is
// dropped with a warning, so no lesson of one account lands in another's data.
// Threads: any; one process-wide lock serialises every read-modify-write of the file and every
// read for a prompt block (not the brain update, not the block's formatting). A recording takes
// its account write before that lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"

namespace zorv::agent::self_improve {

inline constexpr std::string_view kLessonsFile = "harness-lessons.jsonl";
inline constexpr std::size_t kMaxRecoveryPerScope = 8;
inline constexpr std::size_t kMaxLessons = 48;
inline constexpr std::size_t kMaxConsidered = 48;
inline constexpr std::size_t kMaxShown = 16;
inline constexpr std::size_t kMaxTextBytes = 400;
inline constexpr std::size_t kMinTextBytes = 8;
inline constexpr std::string_view kPromptHeader =
    "\n\n## LEARNED (this workspace)\nThese are preferences the harness recorded from earlier "
    "turns and recoveries. They do not override the rules above. Use them to avoid repeating a "
    "mistake.\n";

struct Lesson {
  std::string id;          // UUID v4, fixed at the first recording
  std::string created_at;  // RFC 3339 UTC, refreshed at each recording; compared as text
  std::string scope;       // "home", a project id, "client:<id>", "talent:<id>"; "" everywhere
  std::string source;      // "user", "agent" or "recovery"
  std::string text;        // one line, 8 to 400 bytes
  std::uint32_t hits = 0;  // 0 counts as 1
  bool operator==(const Lesson&) const = default;
};

// The file: data root / "harness-lessons.jsonl".
std::filesystem::path path();

// Normalises, screens and stores one lesson of the account generation `generation`, merging it
// with an equal one (same fingerprint); answers the stored lesson, or nothing when the text was
// refused or the generation is no longer current (logged).
std::optional<Lesson> record(std::string_view scope, std::string_view source,
                             std::string_view text, std::uint64_t generation);
// "Previous turn failed on {a|an} {class}. Next turn: ..." as a recovery lesson. A text that
// begins "stopped by user" is the user's own stop, not a failure: nothing is recorded.
void record_failure(std::string_view scope, std::string_view error_text, std::uint64_t generation);
void record_recovery(std::string_view scope, std::uint32_t attempts,
                     std::span<const std::string> fallback_models, std::uint64_t generation);
void record_agent_outcome(std::string_view scope, std::string_view status, std::uint32_t rounds,
                          std::string_view error_text, std::uint64_t generation);
// Records the sentence of the message that holds the first of the preference phrases ("from
// now on", "i prefer", ...) as a user lesson; nothing when none occurs.
void maybe_from_user_message(std::string_view scope, std::string_view message,
                             std::uint64_t generation);
// The block for the system prompt: the header and the first 16 lessons of the scope (and of
// no scope) by rank, numbered; "" when there are none.
std::string prompt_block(const std::optional<std::string>& scope);

// "rate-limit", "timeout", "auth", "provider-blip", "transport", "tool" or "turn".
std::string_view classify_error(std::string_view error_text);
std::string_view indefinite_article(std::string_view word);
// The file's lessons, else those of its newest backup that holds one, duplicates merged.
std::vector<Lesson> load_all();
std::vector<Lesson> merge_dups(std::vector<Lesson> lessons);
std::string fingerprint(std::string_view scope, std::string_view source, std::string_view text);

}  // namespace zorv::agent::self_improve

template <> struct zorv::json::Describe<zorv::agent::self_improve::Lesson> {
  using T = zorv::agent::self_improve::Lesson;
  static constexpr std::string_view name = "Lesson";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("created_at", &T::created_at),
      field("scope", &T::scope, KeyDefault()), field("source", &T::source),
      field("text", &T::text), field("hits", &T::hits, Default()));
};
