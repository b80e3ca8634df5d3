/*
 * Turns run options into usable values, checks login type, run id, key and sign-in, and assembles
 * the child description for an agent dispatch. A dispatch goes from backend lookup through
 * arguments, binary search and credential checks to the environment, and the first failure ends it
 * with an error. The key found by the credential check is the one handed on to the environment
 * builder. The run's temporary folder is a separate piece that a caller creates and owns.
 */
#include "backends/run_prep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "account/provider_keys.hpp"
#include "backends/child_env.hpp"
#include "backends/run_registry.hpp"
#include "backends/sign_in.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace zorv::backends {

namespace {

// Absent and whitespace-only values give the same empty result, so the callers need only one
// fallback for both.
std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string joined(std::span<const std::string_view> items) {
  std::string out;
  for (const auto item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The streaming JSON form each agent offers for a dispatch, the prompt as one argument.
std::vector<std::string> dispatch_args(const BackendSpec& spec, std::string_view prompt,
                                       const std::optional<std::string>& model) {
  const std::string p = prompt_argument(prompt);
  std::vector<std::string> args;
  if (spec.id == "claude") args = {"-p", p, "--output-format", "stream-json", "--verbose"};
  else if (spec.id == "codex") args = {"exec", "--skip-git-repo-check", "--json", p};
  else if (spec.id == "pi") args = {"-p", p, "--mode", "json"};
  else args = {"-p", p, "--output-format", "stream-json"};  // gemini, cursor
  // The model pair follows the prompt in every form. For codex the vector then ends in "--json",
  // the prompt, "--model" and the model.
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  return args;
}

std::string installed_list() {
  const char* raw = std::getenv("PATH");
  // An unset PATH and one that is not valid UTF-8 are both treated as an empty path, so building
  // the error message cannot fail on them.
  const std::string_view path = raw != nullptr && text::is_valid_utf8(raw) ? std::string_view(raw) : "";
  const auto ids = installed_backend_ids_in(path);
  if (ids.empty()) return "none";
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

}  // namespace

std::chrono::milliseconds run_timeout(const BackendRunOptions& options) {
  if (!options.timeout_ms) return kDefaultRunTimeout;
  // Clamping happens in unsigned 64 bits before the cast, so a huge value cannot turn negative in
  // the signed duration. For example 500 gives 1000 ms, 0 also gives 1000 ms, and 7200000 gives
  // 3600000 ms.
  const auto ms = std::clamp<std::uint64_t>(*options.timeout_ms, kMinRunTimeout.count(), kMaxRunTimeout.count());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// The result may still be a type the backend does not offer; check_login_type is the separate step
// that refuses it.
std::string run_login_type(const BackendRunOptions& options, const BackendSpec& spec) {
  if (auto t = trimmed_text(options.login_type)) return std::move(*t);
  return std::string(spec.default_login_type);
}

std::expected<void, AppError> check_login_type(const BackendSpec& spec, std::string_view login_type) {
  if (std::find(spec.login_types.begin(), spec.login_types.end(), login_type) != spec.login_types.end())
    return {};
  return std::unexpected(AppError::client(400, fmt::format("Login type '{}' is not supported by {} (supported: {}).",
                                                           login_type, spec.title, joined(spec.login_types))));
}

std::optional<std::string> run_model(const BackendRunOptions& options) { return trimmed_text(options.model); }

std::string run_id_of(const BackendRunOptions& options) {
  if (auto id = trimmed_text(options.run_id)) return std::move(*id);
  return ids::uuid_v4();
}

std::expected<void, AppError> check_run_id(std::string_view run_id) {
  // The limit counts bytes, not characters, and is inclusive, so an id with accented letters
  // reaches it sooner than its visible length suggests.
  if (run_id.size() <= kMaxRunIdBytes) return {};
  return std::unexpected(
      AppError::client(400, fmt::format("Backend run ids may be at most {} bytes.", kMaxRunIdBytes)));
}

bool is_cloud_login_type(std::string_view login_type) {
  return login_type == "aws-bedrock" || login_type == "google-vertex" || login_type == "microsoft-foundry";
}

// Both optional fields must be set: a backend without a key slot, or with a slot tied to no login
// type, never requires a key. Presence is tested before the dereference.
bool login_type_requires_key(const BackendSpec& spec, std::string_view login_type) {
  return spec.key_slot && spec.key_slot_login_type && *spec.key_slot_login_type == login_type;
}

std::expected<std::optional<std::string>, AppError> check_run_credentials(const BackendSpec& spec,
                                                                          std::string_view login_type) {
  // The key is resolved once and serves the requirement test, the sign-in check and the return
  // value, so all three work from the same key.
  std::optional<std::string> key = resolve_key(spec, login_type);
  // A missing key is reported ahead of the sign-in state, so the user gets the message that says
  // where to add it. For other login types an absent key is no error here.
  if (login_type_requires_key(spec, login_type) && !key) {
    return std::unexpected(AppError::config(fmt::format(
        "The '{}' login type needs an API key, and none is stored for {}. Add it under Settings \u2192 AI models "
        "\u2192 BYOK.",
        login_type, spec.title)));
  }
  if (!is_cloud_login_type(login_type)) {
    const AuthAssessment auth = check_auth(spec, account::home_directory(account::environment_lookup()), key);
    if (!auth.authenticated)
      return std::unexpected(AppError::config(fmt::format("{} is not signed in: {}", spec.title, auth.detail)));
  }
  // Success may carry an empty optional, meaning that the run goes ahead without a stored key.
  return key;
}

std::expected<PreparedChildRun, AppError> prepare_agent_run(std::string_view backend_id, std::string_view prompt,
                                                            const std::optional<std::string>& model) {
  // Lookup ignores surrounding blanks, while the error below repeats the id untrimmed, as the
  // caller gave it.
  const BackendSpec* found = spec(text::trim(backend_id));
  if (found == nullptr) return std::unexpected(unknown_backend(backend_id));
  const BackendSpec& s = *found;
  std::vector<std::string> args = dispatch_args(s, prompt, model);

  const auto exe = find_binary(s);
  // The binary is looked for before the credentials, so an agent that is not installed is reported
  // as such even when its key is missing too. The message reads the first binary name, so a
  // catalogue row needs at least one.
  if (!exe) {
    return std::unexpected(AppError::config(fmt::format(
        "The {0} CLI ('{1}') is not on PATH, so it cannot be dispatched. Coding CLIs available right now: {2}. "
        "Install {1} or re-dispatch on one of the available agents.",
        s.title, s.binaries.front(), installed_list())));
  }
  std::error_code ec;
  // A relative PATH entry can yield a relative program path, which would point elsewhere under
  // another working folder. If the conversion fails, the path is used as found.
  std::filesystem::path program = std::filesystem::absolute(*exe, ec);
  if (ec) program = *exe;

  const std::string_view login_type = s.default_login_type;
  auto key = check_run_credentials(s, login_type);
  // This tests for a failed check, not for a missing key; the inner optional goes on to build_env
  // even when empty.
  if (!key) return std::unexpected(std::move(key.error()));

  ChildEnv env = build_env(s, login_type, *key);
  // The extra pairs come after those of build_env, and their scrub values must be added with them,
  // or these secrets would not be masked in the child's output.
  if (s.id == "pi") {
    ChildEnv pi = build_pi_slot_env();
    for (auto& pair : pi.pairs) env.pairs.push_back(std::move(pair));
    for (auto& value : pi.scrub) env.scrub.push_back(std::move(value));
  }

  PreparedChildRun run;
  run.kind = std::string(s.id);
  run.label = std::string(s.title);
  run.program = std::move(program);
  run.args = std::move(args);
  run.env = std::move(env.pairs);
  run.scrub_secrets = std::move(env.scrub);
  run.inherit_agent_credentials = true;
  run.inherit_env = true;
  return run;
}

std::expected<RunFolder, AppError> RunFolder::create() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // The error-code overload is used so that an unusable temporary folder comes back as an AppError
  // instead of an exception.
  if (ec) return std::unexpected(AppError::config("Could not find the temporary folder: " + ec.message()));
  auto made = fsutil::OutsideScratch::make(base, "zorv-backend-run-");
  if (!made) return std::unexpected(AppError::config("Could not create the run folder: " + made.error().message()));
  // Ownership of the scratch folder moves into the returned object, so the caller must keep that
  // object alive for as long as the child uses the folder.
  return RunFolder(std::move(*made));
}

}  // namespace zorv::backends
