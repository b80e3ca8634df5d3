#pragma once
// zorv::agent::skill_sign: which installed skills may add text to the system prompt, decided by the
// signed skill-lifecycle manifest compiled into the program
// (src/assistant/agent/skill_manifest.json, made by scripts/skill-manifest). Each entry binds a
// skill id, its lifecycle state and its content digest under an HMAC-SHA-256 signature. Signatures
// are checked only when a signing key is configured (ZORV_SKILL_KEY, else the secret
// "skill-signing" of the namespace "workspace") and proves itself on at least one entry; otherwise
// the state alone decides. Skills whose id begins "custom." are never gated.
//
// The parsed manifest and the key are computed once per process, on first use, and then read
// without locks; a key set later takes effect in a new process. A wrong key, an unreadable
// secret store or a signature that does not verify only change which skills are withheld:
// nothing is logged or returned. Any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/json.hpp"
#include "orchestrator/tool_layer.hpp"
#include "types/tool_config.hpp"

namespace zorv::agent::skill_sign {

inline constexpr std::string_view kSkillKeyEnv = "ZORV_SKILL_KEY";
inline constexpr std::string_view kSkillKeySecret = "skill-signing";
inline constexpr std::string_view kSignedMessagePrefix = "zorv-skill-v1|";
inline constexpr std::string_view kCustomPrefix = "custom.";

enum class Lifecycle { Draft, Reviewed, Published, Archived };

struct Attestation {
  Lifecycle state = Lifecycle::Draft;
  std::string sha256;     // the skill content's digest, 64 lower-case hex digits
  std::string signature;  // HMAC-SHA-256 of the signed message, 64 hex digits
  bool operator==(const Attestation&) const = default;
};

// Skill id → attestation.
using Manifest = std::map<std::string, Attestation>;
using SigningKey = std::array<std::uint8_t, 32>;

enum class SkillActivation { Active, Reviewed, Inactive };

std::string_view lifecycle_name(Lifecycle state);

// "zorv-skill-v1|{id}|{state}|{sha256}", the digest exactly as stored.
std::string signed_message(std::string_view id, Lifecycle state, std::string_view sha256);

// True when `signature`, trimmed and hex-decoded (either case), is the 32-byte HMAC-SHA-256 of
// `message` under `key`.
bool verify_document(const SigningKey& key, std::string_view message, std::string_view signature);

// The configured key before it proves itself: ZORV_SKILL_KEY trimmed and hex-decoded when that
// gives 32 bytes, else the secret "skill-signing" of the data root's "workspace" namespace
// decoded the same way; else nothing.
std::optional<SigningKey> candidate_key();

// The manifest's skills, or "skill-lifecycle manifest: " and the reader's message, or
// "skill-lifecycle manifest: unsupported version {} / algorithm {}".
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The candidate when at least one entry of `manifest` verifies under it; else nothing.
std::optional<SigningKey> accepted_key(const Manifest& manifest,
                                       const std::optional<SigningKey>& candidate);

// The embedded manifest's text, and its parsed skills (parsed once; a manifest that does not
// parse is a build defect: AppError Config "embedded skill-lifecycle manifest must parse: ...").
std::string_view embedded_manifest_text();
const Manifest& table();
// accepted_key(table(), candidate_key()), computed once.
const std::optional<SigningKey>& verification_key();

SkillActivation activation_for_with(const Manifest& manifest, const std::optional<SigningKey>& key,
                                    std::string_view id);

// The skills that may shape the prompt and the withheld ones (activation Inactive), each in the
// input order. Does not look at `enabled`.
orchestrator::PartitionedSkills partition_installed_with(
    const Manifest& manifest, const std::optional<SigningKey>& key,
    std::span<const types::InstalledSkill> skills);
// The same over table() and verification_key().
orchestrator::PartitionedSkills partition_installed(std::span<const types::InstalledSkill> skills);

// Tests: forget the computed key, so that the next verification_key() looks again.
void reset_verification_key_for_testing();

}  // namespace zorv::agent::skill_sign

template <> struct zorv::json::Describe<zorv::agent::skill_sign::Lifecycle> {
  using L = zorv::agent::skill_sign::Lifecycle;
  static constexpr std::pair<L, std::string_view> variants[] = {
      {L::Draft, "draft"}, {L::Reviewed, "reviewed"}, {L::Published, "published"},
      {L::Archived, "archived"}};
};

template <> struct zorv::json::Describe<zorv::agent::skill_sign::Attestation> {
  using T = zorv::agent::skill_sign::Attestation;
  static constexpr std::string_view name = "Attestation";
  static constexpr auto fields =
      ::zorv::json::field_table(field("state", &T::state), field("sha256", &T::sha256),
                      field("signature", &T::signature));
};
