/*
 * Sorts installed skills into those that may add prompt text and those withheld, by looking each
 * id up in a signed table built into the program. parse_manifest turns the embedded text into a
 * map, table() keeps that map for the process, and verification_key() tries the configured key
 * against it once. partition_installed hands both to activation_for_with, skill by skill. The
 * functions ending in _with work only on their arguments; the state shared across calls is the
 * parsed table and the key cell, each filled on first use.
 */
#include "agent/skill_sign.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "account/secret_store.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::agent::skill_sign {
namespace embedded {
extern const std::string_view kSkillManifestText;
}  // namespace embedded

// The manifest document as read: the three keys that matter, the others ignored.
struct SkillManifestDocument {
  std::uint32_t version = 0;
  std::string algorithm;
  Manifest skills;
};

}  // namespace zorv::agent::skill_sign

template <> struct zorv::json::Describe<zorv::agent::skill_sign::SkillManifestDocument> {
  using T = zorv::agent::skill_sign::SkillManifestDocument;
  static constexpr std::string_view name = "LifecycleManifest";
  static constexpr auto fields =
      ::zorv::json::field_table(field("version", &T::version), field("algorithm", &T::algorithm),
                      field("skills", &T::skills));
};

namespace zorv::agent::skill_sign {

namespace {

// Exactly 32 decoded bytes are required, so 64 hex digits after trimming. Any other length gives
// nothing rather than a cut or zero-padded key, and the copy cannot run past the array.
std::optional<SigningKey> signing_key_from_text(std::string_view text) {
  auto bytes = hash::hex_decode(text::trim(text));
  if (!bytes || bytes->size() != SigningKey{}.size()) return std::nullopt;
  SigningKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// A once_flag cannot be rearmed, so flag and key share one heap cell that is replaced as a whole
// to start again.
struct SkillKeyCell {
  std::once_flag once;
  std::optional<SigningKey> key;
};

std::unique_ptr<SkillKeyCell>& skill_key_cell() {
  static auto cell = std::make_unique<SkillKeyCell>();
  return cell;
}

}  // namespace

// These words go into the signed message: changing one makes the existing signatures for that
// state fail. The JSON variants in the header must keep the same spelling.
std::string_view lifecycle_name(Lifecycle state) {
  switch (state) {
    case Lifecycle::Draft: return "draft";
    case Lifecycle::Reviewed: return "reviewed";
    case Lifecycle::Published: return "published";
    case Lifecycle::Archived: return "archived";
  }
  return "draft";
}

// For id "a.b", state Reviewed and digest "ab12" the result is "zorv-skill-v1|a.b|reviewed|ab12".
// An entry whose state or digest is edited after signing therefore no longer matches its
// signature.
std::string signed_message(std::string_view id, Lifecycle state, std::string_view sha256) {
  std::string out(kSignedMessagePrefix);
  out.append(id);
  out.push_back('|');
  out.append(lifecycle_name(state));
  out.push_back('|');
  out.append(sha256);
  return out;
}

bool verify_document(const SigningKey& key, std::string_view message,
                     std::string_view signature) {
  auto given = hash::hex_decode(text::trim(signature));
  // The length must be checked first, because the comparison below reads 32 bytes from both
  // buffers.
  if (!given || given->size() != 32) return false;
  const hash::Digest256 expected =
      hash::hmac_sha256(hash::ByteSpan(key.data(), key.size()), hash::bytes_of(message));
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a signature matched.
  return CRYPTO_memcmp(given->data(), expected.data(), expected.size()) == 0;
}

std::optional<SigningKey> candidate_key() {
  // The std::string supplies the terminating null that getenv needs and a string_view does not
  // promise. A value that does not decode to a key falls through to the stored secret.
  if (const char* env = std::getenv(std::string(kSkillKeyEnv).c_str());
      env && text::is_valid_utf8(env)) {
    if (auto key = signing_key_from_text(env)) return key;
  }
  auto secret = account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                          kSkillKeySecret);
  if (!secret || !*secret) return std::nullopt;
  return signing_key_from_text(**secret);
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto doc = json::from_text<SkillManifestDocument>(text);
  if (!doc) return std::unexpected("skill-lifecycle manifest: " + doc.error().message());
  if (doc->version != 1 || doc->algorithm != "hmac-sha256")
    return std::unexpected("skill-lifecycle manifest: unsupported version " +
                           std::to_string(doc->version) + " / algorithm " + doc->algorithm);
  return std::move(doc->skills);
}

// One verifying entry is enough, and the loop stops there. An empty manifest can confirm no key,
// so it gives nothing.
std::optional<SigningKey> accepted_key(const Manifest& manifest,
                                       const std::optional<SigningKey>& candidate) {
  if (!candidate) return std::nullopt;
  for (const auto& [id, entry] : manifest)
    if (verify_document(*candidate, signed_message(id, entry.state, entry.sha256),
                        entry.signature))
      return candidate;
  return std::nullopt;  // a wrong key switches the checks off instead of withholding everything
}

std::string_view embedded_manifest_text() { return embedded::kSkillManifestText; }

// If the lambda throws, the static stays uninitialised and the next call parses again.
const Manifest& table() {
  static const Manifest parsed = [] {
    auto m = parse_manifest(embedded_manifest_text());
    if (!m) throw AppError::config("embedded skill-lifecycle manifest must parse: " + m.error());
    return std::move(*m);
  }();
  return parsed;
}

// An exception inside call_once leaves the flag unset, so a later call retries. A finished look-up
// that found no key is kept like any other result.
const std::optional<SigningKey>& verification_key() {
  SkillKeyCell& cell = *skill_key_cell();
  std::call_once(cell.once, [&] { cell.key = accepted_key(table(), candidate_key()); });
  return cell.key;
}

// Destroys the old cell without a lock: references returned earlier by verification_key() dangle,
// so no other thread may be using the key.
void reset_verification_key_for_testing() { skill_key_cell() = std::make_unique<SkillKeyCell>(); }

// The custom prefix is tested before the manifest, so "custom.x" is Active even when the manifest
// is empty. Other ids need an entry and, when a key is given, a valid signature before their state
// counts.
SkillActivation activation_for_with(const Manifest& manifest, const std::optional<SigningKey>& key,
                                    std::string_view id) {
  if (id.size() >= kCustomPrefix.size() && id.starts_with(kCustomPrefix))
    return SkillActivation::Active;
  if (manifest.empty()) return SkillActivation::Inactive;
  auto it = manifest.find(std::string(id));
  if (it == manifest.end()) return SkillActivation::Inactive;
  const Attestation& entry = it->second;
  if (key && !verify_document(*key, signed_message(id, entry.state, entry.sha256),
                              entry.signature))
    return SkillActivation::Inactive;
  switch (entry.state) {
    case Lifecycle::Published: return SkillActivation::Active;
    case Lifecycle::Reviewed: return SkillActivation::Reviewed;
    case Lifecycle::Draft:
    case Lifecycle::Archived: return SkillActivation::Inactive;
  }
  return SkillActivation::Inactive;
}

orchestrator::PartitionedSkills partition_installed_with(
    const Manifest& manifest, const std::optional<SigningKey>& key,
    std::span<const types::InstalledSkill> skills) {
  orchestrator::PartitionedSkills out;
  for (const auto& skill : skills) {
    if (activation_for_with(manifest, key, skill.id) == SkillActivation::Inactive)
      out.withheld.push_back(skill);
    else
      out.shaping.push_back(skill);
  }
  return out;
}

orchestrator::PartitionedSkills partition_installed(std::span<const types::InstalledSkill> skills) {
  return partition_installed_with(table(), verification_key(), skills);
}

}  // namespace zorv::agent::skill_sign
