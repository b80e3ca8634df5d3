/*
 * Builds the environment list for a child process and collects the credential values this process
 * holds. Both jobs use one sorted name table: the collector walks it, and the child list is
 * filtered against it by binary search.
 */
#include "backends/child_env.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

extern char** environ;

namespace zorv::backends {

namespace {

constexpr bool in_byte_order(const std::array<std::string_view, 34>& names) {
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i])) return false;
  return true;
}
// A name added out of order stops the build here; otherwise binary_search could miss it and leave
// that variable in a child's environment.
static_assert(in_byte_order(kAgentAuthEnvNames), "agent credential names: byte order, each once");

std::string_view name_of(std::string_view entry) {
  const auto eq = entry.find('=');
  // An entry without '=' counts as a name in full.
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool is_agent_auth_name(std::string_view name) {
  return std::binary_search(kAgentAuthEnvNames.begin(), kAgentAuthEnvNames.end(), name);
}

}  // namespace

std::vector<std::string> inherited_agent_auth_secrets() {
  std::vector<std::string> values;
  for (const auto name : kAgentAuthEnvNames) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr || !text::is_valid_utf8(raw)) continue;
    const auto value = text::trim(raw);
    if (!value.empty()) values.emplace_back(value);
  }
  std::sort(values.begin(), values.end());
  // unique drops only neighbouring equals, so the sort must come first.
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
    // Erases every entry of that name, also repeated inherited ones, so one remains after the
    // push.
    std::erase_if(env, [&](const std::string& s) { return name_of(s) == name; });
    env.push_back(name + "=" + value);
  }
  if (!inherit_agent_credentials) {
    std::erase_if(env, [](const std::string& s) { return is_agent_auth_name(name_of(s)); });
  }
  return env;
}

}  // namespace zorv::backends
