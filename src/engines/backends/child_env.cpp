/*
 * Builds environment and credential lists for child programs from this process's own variables, a
 * backend's table rows and the stored keys. build_env and build_pi_slot_env pair names with values
 * and also list each key they set for scrubbing. child_environment lays such pairs over an
 * inherited or empty base and filters credential names last.
 */
#include "backends/child_env.hpp"

#include <algorithm>
#include <cstdlib>

#include "account/secret_store.hpp"
#include "backends/pi_keys.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"

extern char** environ;

namespace zorv::backends {

namespace {

// The strict comparison of neighbours rejects a repeated name as well as a misplaced one.
// is_agent_auth_name needs this order: a binary search over an unsorted table could miss a name
// and leave its variable in the child's environment.
constexpr bool in_byte_order(const std::array<std::string_view, 34>& names) {
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i])) return false;
  return true;
}
static_assert(in_byte_order(kAgentAuthEnvNames), "agent credential names: byte order, each once");

std::string_view name_of(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool is_agent_auth_name(std::string_view name) {
  return std::binary_search(kAgentAuthEnvNames.begin(), kAgentAuthEnvNames.end(), name);
}

}  // namespace

std::vector<std::string> inherited_agent_auth_secrets() {
  std::vector<std::string> values;
  for (const auto name : kAgentAuthEnvNames) {
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr || !text::is_valid_utf8(raw)) continue;
    const auto value = text::trim(raw);
    if (!value.empty()) values.emplace_back(value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<std::string> child_environment(bool inherit_env,
                                           const std::vector<std::pair<std::string, std::string>>& pairs,
                                           bool inherit_agent_credentials) {
  std::vector<std::string> env;
  if (inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : pairs) {
    // Dropping the old entry first keeps the name single and moves it to the end: PATH=a, HOME=b
    // with the pair PATH=c gives HOME=b, PATH=c.
    std::erase_if(env, [&](const std::string& s) { return name_of(s) == name; });
    env.push_back(name + "=" + value);
  }
  if (!inherit_agent_credentials) {
    std::erase_if(env, [](const std::string& s) { return is_agent_auth_name(name_of(s)); });
  }
  return env;
}

ChildEnv build_env(const BackendSpec& spec, std::string_view login_type, const std::optional<std::string>& key) {
  ChildEnv out;
  const std::string_view usable = key ? text::trim(*key) : std::string_view();
  bool carries_key = false;
  for (const auto& row : spec.extra_env) {
    // Noted before the login type is compared, so a key row for another login type still keeps the
    // fallback below from setting the key.
    if (row.value == kRuntimeApiKey) carries_key = true;
    if (row.login_type && *row.login_type != login_type) continue;
    if (row.value != kRuntimeApiKey) {
      out.pairs.emplace_back(row.name, row.value);
    } else if (!usable.empty()) {
      out.pairs.emplace_back(row.name, usable);
      out.scrub.emplace_back(usable);
    }
  }
  // Without this the stored key that the key check demands (codex "api-key") would never reach
  // the program.
  if (!carries_key && spec.key_slot && !spec.key_env.empty() && !usable.empty()) {
    out.pairs.emplace_back(spec.key_env.front(), usable);
    out.scrub.emplace_back(usable);
  }
  return out;
}

ChildEnv build_pi_slot_env() {
  ChildEnv out;
  for (const auto& provider : kPiProviders) {
    auto stored = account::get_secret_ns_in(fsutil::data_root(), "workspace", pi_key_account(provider.id));
    // A failed read and an absent key are both passed over, so the remaining providers still get
    // theirs.
    if (!stored || !*stored) continue;
    const std::string_view value = text::trim(**stored);
    if (value.empty()) continue;
    // Only the pair is replaced; the earlier provider's key stays in the scrub list.
    std::erase_if(out.pairs, [&](const auto& pair) { return pair.first == provider.env_var; });
    out.pairs.emplace_back(provider.env_var, value);
    out.scrub.emplace_back(value);
  }
  return out;
}

}  // namespace zorv::backends
