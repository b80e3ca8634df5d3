#pragma once
// zorv::screener: the prompt-injection screener. Examines the text of a tool result before the
// model sees it for six kinds of injection signal; a clean text passes unchanged, a flagged one
// is framed as outside data with a note naming the signals, a text over the 512 KiB scan bound
// is framed with a note that it was not screened. Never blocks or edits the content. Pure; any
// thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv::screener {

inline constexpr std::size_t kScanBound = 524'288;  // bytes
inline constexpr std::string_view kScreenerServer = "security-screener";

// In their fixed reporting order.
enum class Flag {
  InstructionOverride,
  SystemPromptExtraction,
  RoleplayJailbreak,
  EncodedPayload,
  ExfiltrationLure,
  ToolPoisoning,
};
// "instruction-override", "system-prompt-extraction", "roleplay-jailbreak", "encoded-payload",
// "exfiltration-lure", "tool-poisoning".
std::string_view flag_label(Flag flag);

struct ScreenError {
  std::size_t length = 0;  // bytes of the input
  std::size_t bound = kScanBound;
  // "input {length} bytes exceeds the {bound}-byte scan bound"
  std::string to_string() const;
};

struct Clean {
  std::string text;  // the input, unchanged
};
struct Flagged {
  std::vector<Flag> flags;  // non-empty, in Flag order
  std::string text;         // the input wrapped with the flagged note
};
struct Unscreened {
  std::string error;  // ScreenError::to_string()
  std::string text;   // the input wrapped with the not-screened note
};
using ScreenOutcome = std::variant<Clean, Flagged, Unscreened>;

ScreenOutcome apply(std::string_view text);

// The class token of a lower-case word ("IGNORE", "INSTR", "FOLLOW", "PREV", "YOU", "NOW",
// "ACT", "ROLE", "EXTRACT"), or the word itself.
std::string fold_word(std::string_view word);

// Whether some run of `window` consecutive words holds a word equal to every pattern entry (all
// words count when there are fewer than `window`; never with fewer words than entries).
bool window_contains(std::span<const std::string> words, std::span<const std::string_view> pattern,
                     std::size_t window);

// Host-name fragments of public services that capture, relay or tunnel outgoing requests.
std::span<const std::string_view> request_capture_hosts();

}  // namespace zorv::screener
