#pragma once
// Provider API keys that other tools left on this machine: where they live (14 environment
// variables, four shell start-up files, 27 configuration targets under the home directory), how
// each kind of file yields a key, the test that tells a key from a placeholder, the scan that
// gathers them masked, the registry of scan results the user may adopt, and the automatic
// import on an installation never bound to an account.
//
// Key values never leave this module except into the secret store: scan results carry masked
// keys and opaque candidate ids, and an adoption reads the key again from where it was found.
// Nothing here logs a key or writes outside the secret store.
//
// Failure: the scan, the seeding and the permission test never fail (unreadable or unsuitable
// sources are skipped); the two commands answer std::expected with AppError.
// Threads: any. The candidate registry is process-wide behind its own mutex. The environment
// lookup is set once at start-up or by tests before other threads use it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::account {

inline constexpr std::size_t kMaxScanFileBytes = 262144;
inline constexpr std::string_view kHintMask = "\u2022\u2022\u2022";
inline constexpr std::string_view kCandidateExpired =
    "That scan result expired \u2014 run Find keys again.";
inline constexpr std::string_view kCandidateOtherAccount =
    "That scan result belongs to the previous account \u2014 scan again.";
inline constexpr std::string_view kCandidateOtherProvider =
    "Candidate does not belong to that provider.";
inline constexpr std::string_view kNoHomeDirectory = "No home directory.";
inline constexpr std::string_view kCsprngUnavailable = "OS CSPRNG unavailable";
inline constexpr std::string_view kCodexSigninHint =
    "ChatGPT sign-in detected in Codex CLI. That token only works with OpenAI's own Codex "
    "backend \u2014 it can't call the public API. Connect with ChatGPT OAuth (when OpenAI "
    "approves our app) or paste an API key.";
inline constexpr std::string_view kDesktopAppHint =
    "ChatGPT desktop app installed. Its sign-in lives in the macOS Keychain and isn't an API "
    "credential \u2014 use an API key from platform.openai.com, or ChatGPT OAuth once our client "
    "is approved.";

// A variable name in, its value or none out.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup in use: the process environment unless set_environment_lookup installed another.
EnvLookup environment_lookup();
// Installs `lookup` (empty: the process environment again).
void set_environment_lookup(EnvLookup lookup);

// $HOME when it is absolute, else the password database's entry of the current user.
std::optional<std::filesystem::path> home_directory(const EnvLookup& env);

// ---- key shape and display

// At least 16 bytes after trimming, no white space inside, no placeholder word ("your", "xxx",
// "changeme", "placeholder" in any ASCII case), not starting with "#".
bool looks_like_key(std::string_view text);
// "…" for ten characters or fewer, else the first six, "…" and the last four (characters, not
// bytes).
std::string mask_key(std::string_view key);

// ---- sources

enum class SourceKind : std::uint8_t { Env, ProfileExport, RawFile, Toml, Json, Yaml };

// Where a key was found and how to read it again. `name` is the variable (Env, ProfileExport)
// or the key (Toml, Yaml); `json_path` the keys of a Json source.
struct ScanSource {
  SourceKind kind = SourceKind::Env;
  std::filesystem::path path;
  std::string name;
  std::vector<std::string> json_path;
  bool operator==(const ScanSource&) const = default;
};

struct ConfigTarget {
  std::string relative_path;
  std::string provider;
  SourceKind kind;
  std::string key;                     // Toml, Yaml
  std::vector<std::string> json_path;  // Json
};

struct ProviderVariable {
  std::string_view provider;
  std::string_view variable;
};

// The 14 (provider, variable) rows in order.
std::span<const ProviderVariable> provider_variables();
// The four shell start-up files relative to the home directory, in order.
std::span<const std::string_view> shell_startup_files();
// The 27 configuration targets in order.
const std::vector<ConfigTarget>& config_targets();

// One key found by a scan: the key itself is not kept.
struct FoundEntry {
  std::string provider;
  std::string label;   // "env:NAME" or "~/relative/path"
  std::string masked;  // mask_key of the key
  ScanSource source;
};

// The file's text when its canonical path lies under the canonical home directory outside
// "Desktop", "Documents" and "Downloads", and it is a regular UTF-8 file of at most
// kMaxScanFileBytes; else none. The file is opened once and checked as opened.
std::optional<std::string> safe_read(const std::filesystem::path& home,
                                     const std::filesystem::path& path);

std::optional<std::string> extract_raw_key(std::string_view text);
std::optional<std::string> extract_toml_value(std::string_view text, std::string_view key);
std::optional<std::string> extract_yaml_value(std::string_view text, std::string_view key);
std::optional<std::string> extract_json_field(std::string_view text,
                                              std::span<const std::string> path);
std::map<std::string, std::string> extract_profile_exports(std::string_view text);
// The value the source's rule yields from `text` (not trimmed, not shape-checked).
std::optional<std::string> extract_value(const ScanSource& source, std::string_view text);

// Every key in the environment, the shell start-up files and the configuration targets, in
// that order; one entry per (provider, key), the first source wins. Only `provider` when given.
std::vector<FoundEntry> scan_with(const std::filesystem::path& home, const EnvLookup& env,
                                  std::optional<std::string_view> provider);
// The source read again: the trimmed key when it still looks like one.
std::optional<std::string> read_scan_source(const std::filesystem::path& home,
                                            const ScanSource& source, const EnvLookup& env);

// ---- candidates and adoption

struct KeyCandidate {
  std::string candidate_id;
  std::string provider;
  std::string source;
  std::string masked;
  std::string kind;  // "key" or "hint"
  std::optional<std::string> note;
};

struct AdoptedKey {
  std::string provider;
  std::string source;
  std::string masked;
};

// 32 lower-case hex digits from 16 bytes of the operating system's random source; Config
// kCsprngUnavailable when that source fails.
[[nodiscard]] std::expected<std::string, AppError> new_candidate_id();
// Test hook: replaces the random source (empty: the operating system's). The function fills the
// buffer and answers false on failure.
void set_random_source_for_testing(std::function<bool(std::span<unsigned char>)> source);

// The sign-in hints of the home directory: the Codex ChatGPT sign-in, then the desktop app.
std::vector<KeyCandidate> detect_signin_hints(const std::filesystem::path& home);

// The scan command: replaces the registry with this scan's keys (bound to
// `expected_generation`) and answers them, then the hints; only `provider`'s rows when given.
[[nodiscard]] std::expected<std::vector<KeyCandidate>, AppError> scan_provider_keys(
    std::optional<std::string_view> provider, std::uint64_t expected_generation);
// The adopt command: consumes the candidate and stores the key it names.
[[nodiscard]] std::expected<AdoptedKey, AppError> adopt_provider_key(
    std::string_view candidate_id, std::string_view provider, std::uint64_t expected_generation);

// Stores `key` as the provider's personal key (one of the ten ids; else Client 400).
[[nodiscard]] std::expected<void, AppError> write_personal_provider_key(std::string_view provider,
                                                                        std::string_view key);

// ---- automatic import

// False once an account owner is recorded, a server session is stored, or the settings file
// names a user or a sync token (or cannot be read or parsed); true otherwise, also when there
// is no settings file yet. Never fails.
bool automatic_provider_import_allowed();

// When automatic import is allowed: stores the first found key of each provider that has no
// stored key. Answers how many were stored. Never fails.
std::size_t seed_missing_provider_keys();

}  // namespace zorv::account
