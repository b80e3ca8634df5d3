/*
 * Holds the constant table of supported command-line agents and answers questions about it: which
 * row has an id, how its argument vector is built and where its program lies on a search path.
 * Each row refers to the arrays above it and to one of two argument builders, which share
 * prompt_argument and with_model. The searches for one backend and for all installed ones both go
 * through find_binary_in.
 */
#include "backends/catalogue.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/text.hpp"

namespace zorv::backends {

namespace {

using namespace std::string_view_literals;

// Appends the flag and its value as two separate arguments, so a model name needs no quoting. An
// absent model adds nothing, whereas an empty string would still be passed as an empty value.
std::vector<std::string> with_model(std::vector<std::string> args, const std::optional<std::string>& model) {
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  return args;
}

// The rows of kBackends keep spans over these arrays and do not copy them, so the arrays need
// static storage.
constexpr std::string_view kClaudeBinaries[] = {"claude"};
constexpr std::string_view kCodexBinaries[] = {"codex"};
constexpr std::string_view kGeminiBinaries[] = {"gemini"};
constexpr std::string_view kCursorBinaries[] = {"cursor-agent"};
constexpr std::string_view kPiBinaries[] = {"pi"};

// Login types named in these rows must be spelled as in kClaudeLogins, or the row would match no
// login.
constexpr BackendEnvVar kClaudeEnv[] = {
    {"ANTHROPIC_BETAS", "fine-grained-tool-streaming-2025-05-14", std::nullopt},
    {"ANTHROPIC_API_KEY", kRuntimeApiKey, "api-key"},
    {"CLAUDE_CODE_USE_BEDROCK", "1", "aws-bedrock"},
    {"CLAUDE_CODE_USE_VERTEX", "1", "google-vertex"},
    {"CLAUDE_CODE_USE_FOUNDRY", "1", "microsoft-foundry"},
};

constexpr std::string_view kClaudeLogins[] = {"subscription", "oauth",         "api-key",
                                              "aws-bedrock",  "google-vertex", "microsoft-foundry"};
constexpr std::string_view kCodexLogins[] = {"subscription", "oauth", "api-key"};
// Shared by the gemini, cursor and pi rows.
constexpr std::string_view kApiKeyLogin[] = {"api-key"};

constexpr std::string_view kClaudeFiles[] = {".claude/.credentials.json", ".claude.json"};
constexpr std::string_view kCodexFiles[] = {".codex/auth.json"};
constexpr std::string_view kGeminiFiles[] = {".gemini/oauth_creds.json"};
constexpr std::string_view kCursorFiles[] = {".config/cursor-agent"};
constexpr std::string_view kPiFiles[] = {".pi/agent/auth.json"};

constexpr std::string_view kClaudeKeys[] = {"ANTHROPIC_API_KEY"};
constexpr std::string_view kCodexKeys[] = {"OPENAI_API_KEY"};
constexpr std::string_view kGeminiKeys[] = {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
constexpr std::string_view kCursorKeys[] = {"CURSOR_API_KEY"};
constexpr std::string_view kPiKeys[] = {"PI_API_KEY"};

// Directories usually carry execute bits too, hence the test for a regular file. Any one of the
// three bits is enough: 0700 & 0111 gives 0100 and passes, 0644 & 0111 gives 0 and fails. Whether
// the current user may run the file is not asked.
bool executable_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::string prompt_argument(std::string_view prompt) {
  // For example "-x" becomes " -x"; an empty prompt stays empty.
  if (prompt.starts_with('-')) return " " + std::string(prompt);
  return std::string(prompt);
}

// For the prompt "hi" and a model "m" the result is "-p", "hi", "--model", "m".
std::vector<std::string> print_flag_args(std::string_view prompt, const std::optional<std::string>& model) {
  return with_model({"-p", prompt_argument(prompt)}, model);
}

std::vector<std::string> codex_args(std::string_view prompt, const std::optional<std::string>& model) {
  return with_model({"exec", "--skip-git-repo-check", prompt_argument(prompt)}, model);
}

// Rows are filled by position, so a new member in the middle of BackendSpec shifts the values
// after it. Each default login type has to occur in the row's own list of login types. The last
// two values are the stored-key slot and the login type it is limited to: gemini has a slot
// without a limit, cursor and pi have no slot.
const std::array<BackendSpec, 5> kBackends = {{
    {"claude", "Claude Code", kClaudeBinaries, print_flag_args, kClaudeEnv, kClaudeLogins, "subscription",
     kClaudeFiles, kClaudeKeys,
     "Anthropic key in Zorv's secret store, ANTHROPIC_API_KEY in the environment, or a claude CLI sign-in "
     "(~/.claude credentials file present).",
     "anthropic_api_key"sv, "api-key"sv},
    {"codex", "Codex", kCodexBinaries, codex_args, {}, kCodexLogins, "subscription", kCodexFiles, kCodexKeys,
     "OpenAI key in Zorv's secret store, OPENAI_API_KEY in the environment, or a codex CLI login "
     "(~/.codex/auth.json present).",
     "openai_api_key"sv, "api-key"sv},
    {"gemini", "Gemini", kGeminiBinaries, print_flag_args, {}, kApiKeyLogin, "api-key", kGeminiFiles, kGeminiKeys,
     "Google key in Zorv's secret store, GEMINI_API_KEY/GOOGLE_API_KEY in the environment, or a gemini CLI "
     "sign-in (~/.gemini/oauth_creds.json present).",
     "google_api_key"sv, std::nullopt},
    {"cursor", "Cursor", kCursorBinaries, print_flag_args, {}, kApiKeyLogin, "api-key", kCursorFiles, kCursorKeys,
     "CURSOR_API_KEY in the environment, or a cursor-agent sign-in (~/.config/cursor-agent present). The "
     "ported plain-config key slot is intentionally not read (keys never come from settings.json).",
     std::nullopt, std::nullopt},
    {"pi", "Pi", kPiBinaries, print_flag_args, {}, kApiKeyLogin, "api-key", kPiFiles, kPiKeys,
     "a per-provider key (Settings \u2192 AI models \u2192 Agent backends \u2192 Pi), PI_API_KEY in the "
     "environment, or a pi CLI auth pool (~/.pi/agent/auth.json present).",
     std::nullopt, std::nullopt},
}};

// The pointer refers to the static table, so it stays valid and is not to be freed; an unknown id
// gives nullptr, which callers must check.
const BackendSpec* spec(std::string_view id) {
  for (const auto& s : kBackends)
    if (s.id == id) return &s;
  return nullptr;
}

// The list of names is built from the table, so a new row shows up in the message by itself.
AppError unknown_backend(std::string_view id) {
  std::string known;
  for (const auto& s : kBackends) {
    if (!known.empty()) known += ", ";
    known += s.id;
  }
  return AppError::client(404, "Unknown backend '" + std::string(id) + "'. Known backends: " + known + ".");
}

// Folders take precedence over names: every name is tried in one folder before the next folder.
// "/a::/b" gives "/a", an empty piece that is skipped, and "/b"; then start is 7, past the size of
// 6, and the loop ends.
std::optional<std::filesystem::path> find_binary_in(std::string_view path_text,
                                                    std::span<const std::string_view> names) {
  std::size_t start = 0;
  while (start <= path_text.size()) {
    std::size_t end = path_text.find(':', start);
    if (end == std::string_view::npos) end = path_text.size();
    const std::string_view dir = path_text.substr(start, end - start);
    // Advanced before the empty check, since the continue would otherwise repeat the same piece
    // without end.
    start = end + 1;
    if (dir.empty()) continue;
    for (const auto name : names) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_binary(const BackendSpec& spec) {
  const char* raw = std::getenv("PATH");
  // getenv may return null, from which no string_view may be built. An unset or non-UTF-8 PATH
  // becomes empty text, whose single empty piece is skipped, so the search returns nothing.
  const std::string_view path = raw != nullptr && text::is_valid_utf8(raw) ? std::string_view(raw) : "";
  return find_binary_in(path, spec.binaries);
}

// Searches the text it is given and not the process's PATH, so the result depends on the argument
// and on the file system alone.
std::vector<std::string> installed_backend_ids_in(std::string_view path_text) {
  std::vector<std::string> ids;
  for (const auto& s : kBackends)
    if (find_binary_in(path_text, s.binaries)) ids.emplace_back(s.id);
  return ids;
}

}  // namespace zorv::backends
