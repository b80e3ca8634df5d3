#pragma once
// Whether a coding agent is signed in, judged from what this machine shows: its key in the
// secret store, its key variables, the credential files its own tool keeps under the home
// folder (with the expiry they record), and for Pi the keys stored per provider. No provider is
// asked and no key is tested, so a key is at best "unverified". Key values never enter a text.
//
// Threads: any. Reads the secret store, the environment and files afresh on every call; never
// fails (what cannot be read is no evidence, or the "present" fallback of a file).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "account/provider_keys.hpp"
#include "backends/catalogue.hpp"
#include "backends/pi_keys.hpp"

namespace zorv::backends {

// Best to worst.
enum class AuthState { Valid, Unverified, Invalid };
// "valid", "unverified", "invalid".
std::string_view auth_state_word(AuthState state);

struct AuthEvidence {
  AuthState state = AuthState::Unverified;
  std::string text;
  bool operator==(const AuthEvidence&) const = default;
};

struct AuthAssessment {
  bool authenticated = false;
  std::optional<AuthState> validity;  // none: no evidence at all
  std::string detail;
  bool operator==(const AuthAssessment&) const = default;
};

// Credential files larger than this are not read; markers deeper than kMarkerDepth levels below
// a document's top are not looked for.
inline constexpr std::uintmax_t kMaxAuthFileBytes = 1'048'576;
inline constexpr int kMarkerDepth = 8;

// The grading: `extra` first, then the stored key, the key variables of `spec` (through `env`;
// a value that is not UTF-8 counts as unset) and, with a home folder, each credential file that
// exists. The best grade decides; the detail joins every text with "; ", or is "not signed in —
// {auth_hint}" without evidence.
AuthAssessment check_auth_with_extra(const BackendSpec& spec, const std::optional<std::filesystem::path>& home,
                                     const std::optional<std::string>& stored_key, const account::EnvLookup& env,
                                     const std::vector<AuthEvidence>& extra);
// The status view's assessment for `login_type`: the stored key when the slot applies to it, the
// environment of account::environment_lookup() and its home folder, Pi's provider slots.
AuthAssessment gather_auth(const BackendSpec& spec, std::string_view login_type);
// The pre-run assessment with the caller's home folder and stored key (see resolve_key).
AuthAssessment check_auth(const BackendSpec& spec, const std::optional<std::filesystem::path>& home,
                          const std::optional<std::string>& stored_key);
// One item per stored slot, in order: Invalid for an "invalid" slot, else Unverified; its detail.
std::vector<AuthEvidence> pi_slot_evidence(const std::vector<PiKeySlot>& slots);
// One credential file (or folder) under `home`: its recorded expiry decides between Valid and
// Invalid; without one (or for a file that is not a readable ".json" document of at most 1 MiB)
// it is Unverified "~/{rel} present".
AuthEvidence assess_auth_file(const std::filesystem::path& home, std::string_view rel);
// Appends the expiry times (Unix seconds) found in `value` at `depth` and below.
void expiry_markers(const nlohmann::json& value, std::vector<std::int64_t>& out, int depth);
// The stored key of `spec` for `login_type`, as stored: none without a slot, for another login
// type than the slot's, or when the read fails.
std::optional<std::string> resolve_key(const BackendSpec& spec, std::string_view login_type);

}  // namespace zorv::backends
