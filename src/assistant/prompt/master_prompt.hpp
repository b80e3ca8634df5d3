#pragma once
// zorv::master_prompt: the fixed English texts of the agent's system prompt (master prompt,
// project sections, carousel editor, objectives, brain, research, identity, long-running and
// untrusted-data blocks, the emoji rule and the skills preamble), the project harness mode, the
// base text a chat command sends with a chat (where the prompt's composition begins), the base a
// turn starts from, and the web-search guidance for questions about this app.
//
// The texts name the maker's web domain, a setting of the build (ZORV_MAKER_DOMAIN). Every
// function is thread-safe; the texts are built once and live for the whole process.

#include <optional>
#include <string>
#include <string_view>

#include "build_config/maker_domain.hpp"

namespace zorv::master_prompt {

inline constexpr std::string_view kMakerDomain = build::kMakerDomain;

// The base of every chat without a custom system prompt.
const std::string& master_prompt();
// Project chats: appended after the base, in this order (the objectives text only in the
// default harness mode; it begins with a line break and ends with two).
std::string_view project_sections_text();
std::string_view carousel_editor_text();
std::string_view objectives_text();
// Client and talent chats: appended after the base.
std::string_view brain_text();
// Put in front of the user's message when a chat knows no client and no talent and sends no
// context prefix; ends with two line breaks.
std::string_view no_client_note();
// "<zorv_research>" ... "</zorv_research>", always part of the composed prompt.
std::string_view research_block();
// Two line breaks, then the rule against emojis.
std::string_view emoji_rule();
// The sentence that opens the installed-skills block.
std::string_view skills_preamble();
// Two line breaks, "## ZORV IDENTITY AND TASK BOUNDARIES" and its eight lines.
const std::string& identity_block();
// Two line breaks and the end-of-long-running-task block.
std::string_view long_running_block();
// Two line breaks and the rule that tool results are data.
std::string_view untrusted_data_rule();
// What a web search about this app answers instead of searching.
const std::string& search_guidance_text();

// Whether project chats get the objectives text. Read from ZORV_HARNESS_MODE on every chat turn.
class ProjectHarnessMode {
 public:
  enum class Mode { standard, instructions };

  constexpr ProjectHarnessMode() = default;
  constexpr explicit ProjectHarnessMode(Mode mode) : mode_(mode) {}

  // "instructions" after trimming white space, in any ASCII case, is the instructions mode;
  // anything else, absence and text that is not valid UTF-8 the standard mode.
  static ProjectHarnessMode parse(std::optional<std::string_view> value);
  // parse() of the environment variable ZORV_HARNESS_MODE, read at each call.
  static ProjectHarnessMode from_env();

  constexpr Mode mode() const noexcept { return mode_; }
  constexpr bool includes_objectives() const noexcept { return mode_ == Mode::standard; }
  constexpr bool operator==(const ProjectHarnessMode&) const = default;

 private:
  Mode mode_ = Mode::standard;
};

// What kind of chat the chat command is serving.
enum class ChatKind {
  project_with_digest,  // names a project (no client, no talent) and sends its section digest
  client_or_talent,     // names a client or a talent
  other,                // home, or a project chat without a digest
};

// The system prompt the chat command sends with its request, or none. B is the custom prompt
// when it holds a non-white-space character, else the master prompt. Project chats: B, the
// project sections and carousel editor texts (two line breaks before each), and in the standard
// harness mode (read from the environment here) one line break and the objectives text. Client
// or talent chats: B, two line breaks, the brain text. Other chats: the custom prompt as it is,
// blank or not, when set; else none.
std::optional<std::string> chat_system_prompt(ChatKind kind,
                                              const std::optional<std::string>& custom_system_prompt);

// The base a turn hands to compose_system: the request's system prompt (untrimmed) when it holds
// a non-white-space character, else the master prompt.
std::string turn_base_prompt(const std::optional<std::string>& request_system_prompt);

// The guidance text when a web-search query asks about this app ("zorv" alone, or with a word
// such as docs, app, tools), nothing otherwise and nothing for a query filtered to the maker's
// own site ("site:" + domain or its www host).
std::optional<std::string> local_zorv_search_guidance(std::string_view query);

}  // namespace zorv::master_prompt
