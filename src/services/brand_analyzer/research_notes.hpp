#pragma once
// zorv::brand_analyzer research notes: what the research service saved about a client (shop
// data, social research or its stored captures, suggested creators) as one short text for the
// brand analysis's prompt, waited for a bounded time while the service has nothing yet, and
// ended at once by an account change.
//
// Blocking: each read is a research::brelm_get (4 s each), one after another; pauses are clock
// time (zorv::clock()), so a fake clock drives them. Holds no lock and no account write across a
// read or a pause.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::brand_analyzer {

struct BrandInput;

inline constexpr std::string_view kCommerceHeading = "Zorv shop data (Creator Brelm):";
inline constexpr std::string_view kSocialHeading = "Social research (Creator Brelm):";
inline constexpr std::string_view kCreatorsHeading = "Creator Brelm identities:";

inline constexpr std::chrono::seconds kNotesLongestWait{36};
inline constexpr std::chrono::seconds kNotesPause{3};

struct PulledNotes {
  std::string notes;      // the sections joined by "\n\n"; empty when none had content
  bool answered = false;  // some read of the pass got a JSON reply, empty or not
};

// One pass of reads, in order: the client's commerce research, its social research (and, only
// when that read gave no reply at all, its stored social captures), and the creator suggestions
// for the trimmed brand name when that is at least 2 bytes long. Ids and names are put into the
// paths with research::urlencoding_path. A section is "heading\nexcerpt", left out when the
// excerpt is empty. Signed out: no read is sent and the pass is unanswered.
PulledNotes pull_notes(const research::ResearchContext& context, std::string_view client_id,
                       std::string_view brand_name,
                       const CancelToken& cancel = CancelToken::never());

// Passes of pull_notes until one gives notes, or no read of a pass was answered, or `longest`
// has passed since the start when a pass ends (so the last pass may end after it), with a pause
// of `pause` (cancel.wait_for) between passes. A token that ends stops the wait with the notes
// of the pass it ended (empty when it ended in a pause).
std::string notes_for_brand_wait(const research::ResearchContext& context,
                                 std::string_view client_id, std::string_view brand_name,
                                 std::chrono::milliseconds longest,
                                 std::chrono::milliseconds pause,
                                 const CancelToken& cancel = CancelToken::never());

// The analysis's notes: the context checked (ensure_current, its error), then
// notes_for_brand_wait with the input's name, kNotesLongestWait and kNotesPause inside the
// context's await_while_current, so that a generation already moved gives
// research::stale_research_error() before any read, and a publication during the wait ends it
// with that error at once. Throws Cancelled when `cancel` ended the wait (after those checks).
[[nodiscard]] std::expected<std::string, AppError> research_notes_wait(
    const research::ResearchContext& context, std::string_view client_id, const BrandInput& input,
    const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::brand_analyzer
