#pragma once
// The environment policy of managed child programs: the names of every agent credential
// variable, the credential values this process itself inherited, and the environment a child
// starts with from its two flags (inherited or empty; agent credentials kept or removed).
//
// Threads: any. Reads the process environment: nothing may call setenv() meanwhile (the same
// rule as for starting children, see platform/process.hpp).

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace zorv::backends
