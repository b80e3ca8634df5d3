#include "account/provider_keys.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"

namespace zorv::account {

namespace provider_keys_detail {

namespace fs = std::filesystem;

// The settings file read raw: the loader would normalise it and fill tokens from the secret
// store, hiding what the file itself says.
bool settings_file_names_no_account(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) return false;
  if (!exists) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  const auto doc = zorv::json::parse_outside_or_discarded(text.str());
  if (doc.is_discarded()) return false;
  if (!doc.is_object()) return true;
  static constexpr std::array<std::string_view, 3> kAccountKeys = {"user_id", "sync_token",
                                                                    "sync_session_token"};
  for (auto key : kAccountKeys) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string() &&
        !text::trim(it->get_ref<const std::string&>()).empty()) {
      return false;
    }
  }
  return true;
}

std::mutex g_env_mutex;
EnvLookup g_env;

std::mutex g_random_mutex;
std::function<bool(std::span<unsigned char>)> g_random;

std::optional<std::string> process_env(std::string_view name) {
  const std::string n(name);
  if (const char* v = std::getenv(n.c_str())) return std::string(v);
  return std::nullopt;
}

constexpr std::array<ProviderVariable, 14> kVariables = {{
    {"openrouter", "OPENROUTER_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"zhipu", "ZHIPU_API_KEY"},
    {"zhipu", "ZAI_API_KEY"},
    {"zhipu", "GLM_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"moonshot", "MOONSHOT_API_KEY"},
    {"moonshot", "KIMI_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"google", "GOOGLE_API_KEY"},
    {"google", "GEMINI_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
}};

constexpr std::array<std::string_view, 4> kShellFiles = {".zshrc", ".bashrc", ".zprofile",
                                                         ".bash_profile"};

constexpr std::array<std::string_view, 10> kProviderIds = {
    "openrouter", "openai", "anthropic", "zhipu",   "deepseek",
    "moonshot",   "xai",    "google",    "mistral", "fireworks"};

bool is_known_provider(std::string_view provider) {
  for (auto id : kProviderIds)
    if (id == provider) return true;
  return false;
}

// The lines of `text` split at "\n", a trailing "\r" dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(text::trim(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The value of an assignment's right-hand side in a TOML or YAML line.
std::string_view config_value(std::string_view right) {
  right = text::trim(right);
  if (!right.empty() && (right.front() == '"' || right.front() == '\'')) {
    const char quote = right.front();
    right.remove_prefix(1);
    const auto close = right.find(quote);
    return close == std::string_view::npos ? right : right.substr(0, close);
  }
  const auto comment = right.find(" #");
  if (comment != std::string_view::npos) right = right.substr(0, comment);
  return text::trim_end(right);
}

std::optional<std::string> keyed_value(std::string_view text, std::string_view key, char sep,
                                       bool skip_sections) {
  for (auto line : trimmed_lines(text)) {
    if (line.empty() || line.starts_with('#') || (skip_sections && line.starts_with('[')))
      continue;
    const auto eq = line.find(sep);
    if (eq == std::string_view::npos) continue;
    if (text::trim(line.substr(0, eq)) != key) continue;
    const auto value = config_value(line.substr(eq + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

bool is_shell_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string home_label(std::string_view relative) { return "~/" + std::string(relative); }

// The registry of adoptable candidates of the latest scan.
struct Registered {
  ScanSource source;
  std::string provider;
  std::string label;
  std::uint64_t generation = 0;
};

struct CandidateRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, Registered> entries;
};

CandidateRegistry& candidate_registry() {
  static CandidateRegistry registry;
  return registry;
}

bool fill_random(std::span<unsigned char> buffer) {
  {
    std::lock_guard lock(g_random_mutex);
    if (g_random) return g_random(buffer);
  }
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace provider_keys_detail

namespace detail_pk = provider_keys_detail;

EnvLookup environment_lookup() {
  std::lock_guard lock(detail_pk::g_env_mutex);
  if (detail_pk::g_env) return detail_pk::g_env;
  return detail_pk::process_env;
}

void set_environment_lookup(EnvLookup lookup) {
  std::lock_guard lock(detail_pk::g_env_mutex);
  detail_pk::g_env = std::move(lookup);
}

std::optional<std::filesystem::path> home_directory(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) {
    std::filesystem::path p(*home);
    if (p.is_absolute()) return p;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
      !result->pw_dir || result->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(result->pw_dir);
}

bool looks_like_key(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  if (t.size() < 16) return false;
  std::size_t pos = 0;
  while (pos < t.size())
    if (text::is_white_space(text::next_code_point(t, pos))) return false;
  const std::string lower = text::to_ascii_lowercase(t);
  for (std::string_view word : {"your", "xxx", "changeme", "placeholder"})
    if (lower.find(word) != std::string::npos) return false;
  return !t.starts_with('#');
}

std::string mask_key(std::string_view raw) {
  const std::string_view key = text::trim(raw);
  std::vector<std::pair<std::size_t, std::size_t>> chars;  // byte offset, length
  std::size_t pos = 0;
  while (pos < key.size()) {
    const std::size_t start = pos;
    text::next_code_point(key, pos);
    chars.emplace_back(start, pos - start);
  }
  if (chars.size() <= 10) return "\u2026";
  const std::size_t head_end = chars[6].first;
  const std::size_t tail_start = chars[chars.size() - 4].first;
  return std::string(key.substr(0, head_end)) + "\u2026" + std::string(key.substr(tail_start));
}

std::span<const ProviderVariable> provider_variables() { return detail_pk::kVariables; }

std::span<const std::string_view> shell_startup_files() { return detail_pk::kShellFiles; }

const std::vector<ConfigTarget>& config_targets() {
  static const std::vector<ConfigTarget> targets = [] {
    std::vector<ConfigTarget> t;
    t.push_back({".config/openrouter/api_key", "openrouter", SourceKind::RawFile, {}, {}});
    t.push_back({".config/openai/api_key", "openai", SourceKind::RawFile, {}, {}});
    t.push_back({".openai/api_key", "openai", SourceKind::RawFile, {}, {}});
    t.push_back({".config/anthropic/api_key", "anthropic", SourceKind::RawFile, {}, {}});
    t.push_back({".codex/config.toml", "openai", SourceKind::Toml, "openai_api_key", {}});
    t.push_back({".codex/auth.json", "openai", SourceKind::Json, {}, {"OPENAI_API_KEY"}});
    for (const auto& row : detail_pk::kVariables)
      t.push_back({".claude/settings.json", std::string(row.provider), SourceKind::Json, {},
                   {"env", std::string(row.variable)}});
    const std::string opencode = ".local/share/opencode/auth.json";
    t.push_back({opencode, "openrouter", SourceKind::Json, {}, {"openrouter", "key"}});
    t.push_back({opencode, "openai", SourceKind::Json, {}, {"openai", "key"}});
    t.push_back({opencode, "anthropic", SourceKind::Json, {}, {"anthropic", "key"}});
    t.push_back({opencode, "zhipu", SourceKind::Json, {}, {"zhipu", "key"}});
    t.push_back({opencode, "zhipu", SourceKind::Json, {}, {"zai-coding-plan", "key"}});
    t.push_back({".aider.conf.yml", "openai", SourceKind::Yaml, "openai-api-key", {}});
    t.push_back({".aider.conf.yml", "anthropic", SourceKind::Yaml, "anthropic-api-key", {}});
    return t;
  }();
  return targets;
}

std::optional<std::string> safe_read(const std::filesystem::path& home,
                                     const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(home, ec);
  if (ec) return std::nullopt;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const fs::path relative = canonical.lexically_relative(canonical_home);
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  const std::string first = relative.begin()->string();
  if (first == ".." || first == "." || first == "Desktop" || first == "Documents" ||
      first == "Downloads")
    return std::nullopt;
  // Opened once by its canonical path; the checks look at the opened file itself.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxScanFileBytes))
    return std::nullopt;
  std::string bytes(kMaxScanFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxScanFileBytes) return std::nullopt;  // grew after the size check
  bytes.resize(got);
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> extract_raw_key(std::string_view text) {
  for (auto line : detail_pk::trimmed_lines(text))
    if (!line.empty() && !line.starts_with('#')) return std::string(line);
  return std::nullopt;
}

std::optional<std::string> extract_toml_value(std::string_view text, std::string_view key) {
  return detail_pk::keyed_value(text, key, '=', true);
}

std::optional<std::string> extract_yaml_value(std::string_view text, std::string_view key) {
  return detail_pk::keyed_value(text, key, ':', false);
}

std::optional<std::string> extract_json_field(std::string_view text,
                                              std::span<const std::string> path) {
  const auto doc = zorv::json::parse_outside_or_discarded(text);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json* current = &doc;
  for (const auto& key : path) {
    if (!current->is_object()) return std::nullopt;
    auto it = current->find(key);
    if (it == current->end()) return std::nullopt;
    current = &*it;
  }
  if (!current->is_string() || current->get_ref<const std::string&>().empty())
    return std::nullopt;
  return current->get<std::string>();
}

std::map<std::string, std::string> extract_profile_exports(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : detail_pk::trimmed_lines(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() >= 7 && line.starts_with("export ")) line = text::trim_start(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text::trim(line.substr(0, eq));
    if (!detail_pk::is_shell_name(name)) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
      const char quote = value.front();
      value.remove_prefix(1);
      const auto close = value.find(quote);
      if (close == std::string_view::npos) continue;
      value = value.substr(0, close);
    } else {
      const auto comment = value.find(" #");
      if (comment != std::string_view::npos) value = value.substr(0, comment);
      value = text::trim_end(value);
    }
    if (value.empty()) continue;
    out[std::string(name)] = std::string(value);
  }
  return out;
}

std::optional<std::string> extract_value(const ScanSource& source, std::string_view text) {
  switch (source.kind) {
    case SourceKind::Env:
      return std::nullopt;
    case SourceKind::ProfileExport: {
      auto map = extract_profile_exports(text);
      auto it = map.find(source.name);
      if (it == map.end()) return std::nullopt;
      return std::move(it->second);
    }
    case SourceKind::RawFile:
      return extract_raw_key(text);
    case SourceKind::Toml:
      return extract_toml_value(text, source.name);
    case SourceKind::Json:
      return extract_json_field(text, source.json_path);
    case SourceKind::Yaml:
      return extract_yaml_value(text, source.name);
  }
  return std::nullopt;
}

std::vector<FoundEntry> scan_with(const std::filesystem::path& home, const EnvLookup& env,
                                  std::optional<std::string_view> provider) {
  std::vector<FoundEntry> found;
  std::set<std::pair<std::string, std::string>> seen;
  auto collect = [&](std::string_view from, std::optional<std::string> value, std::string label,
                     ScanSource source) {
    if (provider && *provider != from) return;
    if (!value) return;
    const std::string key(text::trim(*value));
    if (!looks_like_key(key)) return;
    if (!seen.emplace(std::string(from), key).second) return;
    found.push_back({std::string(from), std::move(label), mask_key(key), std::move(source)});
  };
  for (const auto& row : detail_pk::kVariables) {
    auto value = env(row.variable);
    if (value && !looks_like_key(*value)) value.reset();
    collect(row.provider, std::move(value), "env:" + std::string(row.variable),
            ScanSource{SourceKind::Env, {}, std::string(row.variable), {}});
  }
  for (auto file : detail_pk::kShellFiles) {
    const auto path = home / file;
    auto text = safe_read(home, path);
    if (!text) continue;
    auto exports = extract_profile_exports(*text);
    for (const auto& row : detail_pk::kVariables) {
      auto it = exports.find(std::string(row.variable));
      collect(row.provider,
              it == exports.end() ? std::nullopt : std::optional<std::string>(it->second),
              detail_pk::home_label(file),
              ScanSource{SourceKind::ProfileExport, path, std::string(row.variable), {}});
    }
  }
  for (const auto& target : config_targets()) {
    if (provider && *provider != target.provider) continue;
    const auto path = home / target.relative_path;
    ScanSource source{target.kind, path, target.key, target.json_path};
    auto text = safe_read(home, path);
    if (!text) continue;
    auto value = extract_value(source, *text);
    collect(target.provider, std::move(value), detail_pk::home_label(target.relative_path),
            std::move(source));
  }
  return found;
}

std::optional<std::string> read_scan_source(const std::filesystem::path& home,
                                            const ScanSource& source, const EnvLookup& env) {
  std::optional<std::string> value;
  if (source.kind == SourceKind::Env) {
    value = env(source.name);
  } else if (auto text = safe_read(home, source.path)) {
    value = extract_value(source, *text);
  }
  if (!value) return std::nullopt;
  std::string key(text::trim(*value));
  if (!looks_like_key(key)) return std::nullopt;
  return key;
}

std::expected<std::string, AppError> new_candidate_id() {
  std::array<unsigned char, 16> bytes{};
  if (!detail_pk::fill_random(bytes))
    return std::unexpected(AppError::config(std::string(kCsprngUnavailable)));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

void set_random_source_for_testing(std::function<bool(std::span<unsigned char>)> source) {
  std::lock_guard lock(detail_pk::g_random_mutex);
  detail_pk::g_random = std::move(source);
}

std::vector<KeyCandidate> detect_signin_hints(const std::filesystem::path& home) {
  std::vector<KeyCandidate> hints;
  if (auto text = safe_read(home, home / ".codex/auth.json")) {
    const auto doc = zorv::json::parse_outside_or_discarded(*text);
    bool signed_in = false;
    if (doc.is_object()) {
      auto tokens = doc.find("tokens");
      if (tokens != doc.end() && tokens->is_object()) {
        auto access = tokens->find("access_token");
        signed_in = access != tokens->end() && access->is_string() &&
                    !text::trim(access->get_ref<const std::string&>()).empty();
      }
    }
    const std::vector<std::string> key_path{"OPENAI_API_KEY"};
    const auto api_key = extract_json_field(*text, key_path);
    const bool has_key = api_key && !text::trim(*api_key).empty();
    if (signed_in && !has_key)
      hints.push_back({"", "openai", "~/.codex/auth.json", std::string(kHintMask), "hint",
                       std::string(kCodexSigninHint)});
  }
  if (detail_pk::path_exists(home / "../../Applications/ChatGPT.app") ||
      detail_pk::path_exists("/Applications/ChatGPT.app"))
    hints.push_back({"", "openai", "/Applications/ChatGPT.app", std::string(kHintMask), "hint",
                     std::string(kDesktopAppHint)});
  return hints;
}

std::expected<std::vector<KeyCandidate>, AppError> scan_provider_keys(
    std::optional<std::string_view> provider, std::uint64_t expected_generation) {
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  const EnvLookup env = environment_lookup();
  const auto home = home_directory(env);
  if (!home) return std::vector<KeyCandidate>{};
  auto found = scan_with(*home, env, provider);
  // Ids first: when the random source fails nothing is registered and the registry stays.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto id = new_candidate_id();
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  auto& registry = detail_pk::candidate_registry();
  std::lock_guard lock(registry.mutex);
  registry.entries.clear();
  std::vector<KeyCandidate> rows;
  for (std::size_t i = 0; i < found.size(); ++i) {
    auto& entry = found[i];
    registry.entries[ids[i]] =
        detail_pk::Registered{entry.source, entry.provider, entry.label, expected_generation};
    rows.push_back({ids[i], entry.provider, entry.label, entry.masked, "key", std::nullopt});
  }
  for (auto& hint : detect_signin_hints(*home))
    if (!provider || hint.provider == *provider) rows.push_back(std::move(hint));
  return rows;
}

std::expected<AdoptedKey, AppError> adopt_provider_key(std::string_view candidate_id,
                                                       std::string_view provider,
                                                       std::uint64_t expected_generation) {
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  std::optional<detail_pk::Registered> entry;
  {
    auto& registry = detail_pk::candidate_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(std::string(candidate_id));
    if (it != registry.entries.end()) {
      entry = std::move(it->second);
      registry.entries.erase(it);
    }
  }
  if (!entry) return std::unexpected(AppError::client(404, std::string(kCandidateExpired)));
  if (entry->generation != expected_generation)
    return std::unexpected(AppError::client(409, std::string(kCandidateOtherAccount)));
  if (entry->provider != provider)
    return std::unexpected(AppError::client(400, std::string(kCandidateOtherProvider)));
  const EnvLookup env = environment_lookup();
  const auto home = home_directory(env);
  if (!home) return std::unexpected(AppError::config(std::string(kNoHomeDirectory)));
  const auto key = read_scan_source(*home, entry->source, env);
  if (!key)
    return std::unexpected(AppError::client(
        404, "No key found at " + entry->label +
                 " anymore \u2014 it may have been edited or removed."));
  if (entry->provider == "openrouter") {
    if (auto r = set_local_openrouter_key(std::nullopt, *key); !r)
      return std::unexpected(std::move(r.error()));
  } else if (auto r = write_personal_provider_key(entry->provider, *key); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return AdoptedKey{entry->provider, entry->label, mask_key(*key)};
}

std::expected<void, AppError> write_personal_provider_key(std::string_view provider,
                                                          std::string_view key) {
  if (!detail_pk::is_known_provider(provider))
    return std::unexpected(
        AppError::client(400, "Unknown provider '" + std::string(provider) + "'"));
  return set_secret_ns_in(fsutil::data_root(), kWorkspaceNamespace,
                          std::string(provider) + "_api_key", key);
}

bool automatic_provider_import_allowed() {
  const auto root = fsutil::data_root();
  if (identity::local_account_owner_in(root)) return false;
  if (auto session = get_secret_ns_in(root, kWorkspaceNamespace, "zorv_session");
      session && *session) {
    return false;
  }
  return detail_pk::settings_file_names_no_account(root / "settings.json");
}

std::size_t seed_missing_provider_keys() {
  if (!automatic_provider_import_allowed()) return 0;
  const EnvLookup env = environment_lookup();
  const auto home = home_directory(env);
  if (!home) return 0;
  std::size_t stored = 0;
  std::set<std::string> seen;
  for (const auto& entry : scan_with(*home, env, std::nullopt)) {
    if (!seen.insert(entry.provider).second) continue;
    auto existing = entry.provider == "openrouter"
                        ? get_api_key()
                        : get_secret_ns_in(fsutil::data_root(), kWorkspaceNamespace,
                                           entry.provider + "_api_key");
    if (existing && *existing && !text::trim(**existing).empty()) continue;
    const auto key = read_scan_source(*home, entry.source, env);
    if (!key) continue;
    if (write_personal_provider_key(entry.provider, *key)) ++stored;
  }
  return stored;
}

}  // namespace zorv::account
