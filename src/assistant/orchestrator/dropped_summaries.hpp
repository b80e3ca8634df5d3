#pragma once
// zorv::orchestrator dropped-span summaries: the text renderings of conversation that a turn
// leaves out to fit the model's context window (history messages or working messages), the
// state card the turn adds after compacting, the short-preview cut, and the per-scope files in
// "thread-summaries" under the data root that keep the latest summary for reuse.
// Orchestrator::summarize_dropped_span (orchestrator.hpp) makes the summaries. Pure functions
// apart from thread_summary_path (reads the data root); any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::chat {
struct Message;
}

namespace zorv::orchestrator {

inline constexpr std::size_t kRenderedLineChars = 500;
inline constexpr std::size_t kRenderedSpanBytes = 24000;
inline constexpr std::size_t kStateCardRequestChars = 400;
inline constexpr std::size_t kSummaryKeyChars = 80;
inline constexpr float kSummaryTemperature = 0.3F;
inline constexpr std::chrono::seconds kSummaryTimeLimit{30};
inline constexpr std::string_view kThreadSummariesDir = "thread-summaries";
inline constexpr std::string_view kSummaryPurpose = "compaction";
inline constexpr std::string_view kSummarizerPrompt =
    "Summarize this dropped portion of a conversation for the model that continues it. Preserve "
    "specific technical details (ids, file paths, hex codes, lens specs, parameter values), "
    "decisions made, user preferences stated, and tool results that still matter. One dense "
    "paragraph, no preamble, no bullet list.";

// The text when it has at most `limit` characters, else its first `limit` and "…".
std::string summarize_text(std::string_view text, std::size_t limit);

// Every run of Unicode white space becomes one space; the ends are trimmed.
std::string collapse_white_space(std::string_view text);

// Appends `line` (cut to 500 characters plus "…") on a line of its own, unless the text's bytes
// and the line's together would pass 24,000: then the line is left out.
void push_capped_line(std::string& text, std::string line);

// "{role}: {text}" per message, with " [{n} image(s)]" when it has attachments.
std::string render_history_span(std::span<const chat::Message* const> messages);
// "{role}: {text}" per model-facing message, with " [called tools: a, b]" when it called named
// tools; image parts read "[image]".
std::string render_working_span(std::span<const nlohmann::json> messages);

// The card that tells the model what was compacted (the request cut to 400 characters).
std::string state_card_text(std::string_view user_request, std::uint64_t dropped,
                            std::uint32_t round);

// Letters, digits and "-" of the key kept, every other character "_", cut to 80; "" → "root".
std::string summary_file_key(std::string_view key);
// data root / "thread-summaries" / "{summary_file_key(key)}.json"
std::filesystem::path thread_summary_path(std::string_view key);

}  // namespace zorv::orchestrator
