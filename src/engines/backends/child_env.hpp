#pragma once
// The environment policy of managed child programs: the names of every agent credential
// variable, the credential values this process itself inherited, the environment a child
// starts with from its two flags (inherited or empty; agent credentials kept or removed), and
// the pairs a coding agent gets for its login type and stored keys, with the values to scrub.
//
// Threads: any. Reads the process environment: nothing may call setenv() meanwhile (the same
// rule as for starting children, see platform/process.hpp). build_pi_slot_env reads the secret
// store of the data root; a key it cannot read counts as absent.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/catalogue.hpp"

namespace zorv::backends {

// The key variables of the coding agents and of the Pi providers, and the fixed list of cloud
// and sign-in credential names: in byte order, each once.
inline constexpr std::array<std::string_view, 34> kAgentAuthEnvNames = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_FOUNDRY_API_KEY",
    "AWS_ACCESS_KEY_ID",
    "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SECURITY_TOKEN",
    "AWS_SESSION_TOKEN",
    "AWS_WEB_IDENTITY_TOKEN_FILE",
    "AZURE_CLIENT_CERTIFICATE_PASSWORD",
    "AZURE_CLIENT_CERTIFICATE_PATH",
    "AZURE_CLIENT_ID",
    "AZURE_CLIENT_SECRET",
    "AZURE_FEDERATED_TOKEN_FILE",
    "AZURE_PASSWORD",
    "AZURE_TENANT_ID",
    "AZURE_USERNAME",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CURSOR_API_KEY",
    "DEEPSEEK_API_KEY",
    "FIREWORKS_API_KEY",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "MOONSHOT_API_KEY",
    "OPENAI_API_KEY",
    "OPENCODE_API_KEY",
    "OPENROUTER_API_KEY",
    "PI_API_KEY",
    "TOGETHER_API_KEY",
    "XAI_API_KEY",
    "ZAI_API_KEY",
};

inline const std::array<std::string_view, 34>& agent_auth_env_names() { return kAgentAuthEnvNames; }

// The values of agent_auth_env_names() in this process's environment: unset and non-UTF-8
// variables skipped, values trimmed of white space, blank ones skipped; sorted by byte order,
// duplicates removed.
std::vector<std::string> inherited_agent_auth_secrets();

// The "NAME=value" strings a child starts with: this process's environment when `inherit_env`
// (else nothing), then `pairs` set in order (a later pair replaces an earlier variable of the
// same name), then, unless `inherit_agent_credentials`, every agent credential name removed,
// also one that `pairs` set. Nothing else is touched: PATH stays as this process has it.
std::vector<std::string> child_environment(bool inherit_env,
                                           const std::vector<std::pair<std::string, std::string>>& pairs,
                                           bool inherit_agent_credentials);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The environment pairs of a run, in the order they are set, and the values to mask in its
// output.
struct ChildEnv {
  EnvPairs pairs;
  std::vector<std::string> scrub;
  bool operator==(const ChildEnv&) const = default;
};

// The rows of spec.extra_env that apply to `login_type` (rows without one, or with exactly it),
// in table order; a kRuntimeApiKey row carries `key` trimmed, or is left out when the key is
// absent or blank. A backend with a key slot but no such row (codex, gemini) gets a non-blank
// `key` trimmed in its first key variable after its rows. Every key set joins the scrub list.
// `key` is the stored key resolved for the run (resolve_key).
ChildEnv build_env(const BackendSpec& spec, std::string_view login_type, const std::optional<std::string>& key);

// The stored Pi provider keys, in the providers' table order: each non-blank key trimmed in its
// provider's variable (a later provider of a shared variable replaces the earlier pair) and in
// the scrub list.
ChildEnv build_pi_slot_env();

}  // namespace zorv::backends
