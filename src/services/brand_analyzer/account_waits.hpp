#pragma once
// zorv::brand_analyzer account waits: work and pauses of a brand analysis that go on only while
// the account generation it started under stays current (await_while_account_current,
// wait_while_account_current), the completeness test of one deep-dive pass with the table of
// the six passes, and the hand-over of a brand's handles to its client row and to the research
// queues (persist_handles_and_enqueue_fastmoss).
//
// The waits block the calling thread. Each runs its work under a GenerationBoundCancel, so an
// account transition cancels the work's token at once (a model request's transfer is aborted, a
// pause ends); no account-scoped write is held while the work runs, only opened and closed as a
// test before and after it. Pauses are clock time (zorv::clock()), so a fake clock drives them.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brand_analyzer/brand_text.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::brand_analyzer {

struct BrandInput;

inline constexpr std::string_view kAccountChangedText =
    "account changed while brand analysis was in flight";

// AppError Config kAccountChangedText.
AppError account_changed_error();

// Opens an account-scoped write for `generation` and closes it at once: the boundary's refusal,
// or success.
[[nodiscard]] std::expected<void, AppError> account_still_current(std::uint64_t generation);

namespace detail {
template <class T>
struct is_app_expected : std::false_type {};
template <class T>
struct is_app_expected<std::expected<T, AppError>> : std::true_type {};
}  // namespace detail

// Runs `op(const CancelToken&)`, which answers std::expected<T, AppError>, while the account
// generation stays `generation`:
// - account_still_current first: its refusal, and `op` does not run;
// - a generation already moved (the watch holds another one): account_changed_error(), `op`
//   does not run;
// - `op` runs on the calling thread with the token of a GenerationBoundCancel (a child of
//   `cancel`), which a publication of the generation cancels;
// - afterwards a publication seen during the run gives account_changed_error() whatever `op`
//   answered; else op's own error unchanged; else account_still_current again (its refusal
//   replaces the value); else the value.
template <class Op>
auto await_while_account_current(std::uint64_t generation, const CancelToken& cancel, Op&& op)
    -> std::invoke_result_t<Op&, const CancelToken&> {
  using Result = std::invoke_result_t<Op&, const CancelToken&>;
  static_assert(detail::is_app_expected<Result>::value,
                "the work answers std::expected<T, AppError>");
  if (auto ok = account_still_current(generation); !ok)
    return Result(std::unexpect, std::move(ok.error()));
  account_boundary::GenerationBoundCancel bound(generation, cancel);
  if (bound.changed()) return Result(std::unexpect, account_changed_error());
  Result result = op(bound.token());
  if (bound.changed()) return Result(std::unexpect, account_changed_error());
  if (!result) return result;
  if (auto ok = account_still_current(generation); !ok)
    return Result(std::unexpect, std::move(ok.error()));
  return result;
}

// A pause of `duration` (clock time) under await_while_account_current: success after the
// duration, the account errors as there. An end of `cancel` ends the pause early and throws
// Cancelled (after the account checks, so an account change is still reported as such).
[[nodiscard]] std::expected<void, AppError> wait_while_account_current(
    std::uint64_t generation, std::chrono::milliseconds duration,
    const CancelToken& cancel = CancelToken::never());

// Test hook: told of every pause of wait_while_account_current (its duration), on the pausing
// thread, just before the pause begins; an empty one (the default) is told nothing. Set it while
// no pause runs.
using PauseObserver = std::function<void(std::chrono::milliseconds)>;
void set_pause_observer_for_testing(PauseObserver observer);

// True when `pairs`, each kind and text trimmed and fully lower-cased, hold at least `minimum`
// distinct pairs with both sides non-blank, and every kind of `required_kinds` (compared as
// given) is the kind of one of them.
bool deep_dive_pass_complete(std::span<const KindText> pairs, std::size_t minimum,
                             std::span<const std::string_view> required_kinds);

// One deep-dive pass: its label (shown in the progress message), its completeness threshold and
// the system prompt of its request.
struct DeepDivePass {
  std::string_view label;
  std::size_t minimum;
  std::span<const std::string_view> required_kinds;
  std::string_view prompt;
};

namespace detail {
inline constexpr std::array<std::string_view, 3> kPass0Kinds = {"lighting", "composition", "camera"};
inline constexpr std::array<std::string_view, 3> kPass1Kinds = {"color_palette", "color_grading",
                                                                "color_usage"};
inline constexpr std::array<std::string_view, 4> kPass2Kinds = {"styling", "casting", "location",
                                                                "retouching"};
inline constexpr std::array<std::string_view, 4> kPass3Kinds = {"tone_of_voice", "messaging",
                                                                "copy_dos", "copy_donts"};
inline constexpr std::array<std::string_view, 4> kPass4Kinds = {"positioning", "target_audience",
                                                                "differentiators", "references"};
inline constexpr std::array<std::string_view, 2> kPass5Kinds = {"do", "dont"};
inline constexpr std::string_view kPass0Prompt =
    "You are a world-class art director studying this brand's image-making. Produce a JSON array of 20–40 SPECIFIC, CONCRETE observations a photographer/retoucher could act on, covering lighting (quality, direction, contrast, colour temperature, time of day), composition (framing, negative space, symmetry, crop), camera (lens/focal-length feel, depth of field, angle, distance, height), and motion/energy. Use kinds: \"lighting\", \"composition\", \"camera\". Each text is one full, usable sentence. Return ONLY a JSON array like [{\"kind\":\"lighting\",\"text\":\"...\"}].";
inline constexpr std::string_view kPass1Prompt =
    "You are a colourist studying this brand. Produce a JSON array of 15–30 specific observations about the colour palette (name exact hex codes wherever inferable), colour grading, primary/secondary/accent roles, saturation and contrast bias, warm/cool tendency, and colour do's and don'ts. Use kinds: \"color_palette\", \"color_grading\", \"color_usage\". Return ONLY a JSON array of {kind,text}.";
inline constexpr std::string_view kPass2Prompt =
    "You are a stylist and producer studying this brand. Produce a JSON array of 15–30 specific observations about wardrobe/styling, props and set dressing, location/environment, model casting and direction, hair & make-up, and post-production/retouching finish. Use kinds: \"styling\", \"casting\", \"location\", \"retouching\". Return ONLY a JSON array of {kind,text}.";
inline constexpr std::string_view kPass3Prompt =
    "You are the brand's lead copywriter. Produce a JSON array of 15–30 specific observations about tone of voice, vocabulary and diction, sentence rhythm, recurring messaging themes, and explicit copy do's and don'ts. Use kinds: \"tone_of_voice\", \"messaging\", \"copy_dos\", \"copy_donts\". Return ONLY a JSON array of {kind,text}.";
inline constexpr std::string_view kPass4Prompt =
    "You are a brand strategist. Produce a JSON array of 15–30 specific observations about market positioning, target-audience psychographics and lifestyle, competitors and the white space this brand owns, differentiators, brand values expressed in the work, and aspirational references/peers. Use kinds: \"positioning\", \"target_audience\", \"differentiators\", \"references\". Return ONLY a JSON array of {kind,text}.";
inline constexpr std::string_view kPass5Prompt =
    "You are the brand guardian writing the rules a creative MUST follow. Produce a JSON array of 15–30 EXPLICIT rules across visuals, colour, styling and tone. Every \"dont\" text begins with \"Never\" or \"Avoid\"; every \"do\" text is a clear directive. Use kinds: \"do\", \"dont\". Return ONLY a JSON array of {kind,text}.";
}  // namespace detail

// The six passes in the order they run.
inline constexpr std::array<DeepDivePass, 6> kDeepDivePasses = {{
    {"art direction & photography", 20, detail::kPass0Kinds, detail::kPass0Prompt},
    {"colour", 15, detail::kPass1Kinds, detail::kPass1Prompt},
    {"styling & production", 15, detail::kPass2Kinds, detail::kPass2Prompt},
    {"voice & messaging", 15, detail::kPass3Kinds, detail::kPass3Prompt},
    {"positioning & audience", 15, detail::kPass4Kinds, detail::kPass4Prompt},
    {"creative rules", 15, detail::kPass5Kinds, detail::kPass5Prompt},
}};

// Stores the brand's Instagram, TikTok, X and YouTube values on the client's registry row and
// queues the shop research job (TikTok and website) and the social research jobs (Instagram, X,
// YouTube, website, LinkedIn, Facebook) under `research_context`. Never fails: each failure is a
// warning and the next step still runs. Runs inside the caller's account write (the outbox
// append opens one of its own beside it); the shop job is posted on a research task.
void persist_handles_and_enqueue_fastmoss(std::string_view client_id, const BrandInput& input,
                                          const research::ResearchContext& research_context);

}  // namespace zorv::brand_analyzer
