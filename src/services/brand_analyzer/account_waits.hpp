#pragma once
// zorv::brand_analyzer account waits: work and pauses of a brand analysis that go on only while
// the account generation it started under stays current (await_while_account_current,
// wait_while_account_current), and the completeness test of one deep-dive pass with the table of
// the six passes.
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
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brand_analyzer/brand_text.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::brand_analyzer {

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

// True when `pairs`, each kind and text trimmed and fully lower-cased, hold at least `minimum`
// distinct pairs with both sides non-blank, and every kind of `required_kinds` (compared as
// given) is the kind of one of them.
bool deep_dive_pass_complete(std::span<const KindText> pairs, std::size_t minimum,
                             std::span<const std::string_view> required_kinds);

// One deep-dive pass: its label (shown in the progress message) and its completeness threshold.
struct DeepDivePass {
  std::string_view label;
  std::size_t minimum;
  std::span<const std::string_view> required_kinds;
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
}  // namespace detail

// The six passes in the order they run.
inline constexpr std::array<DeepDivePass, 6> kDeepDivePasses = {{
    {"art direction & photography", 20, detail::kPass0Kinds},
    {"colour", 15, detail::kPass1Kinds},
    {"styling & production", 15, detail::kPass2Kinds},
    {"voice & messaging", 15, detail::kPass3Kinds},
    {"positioning & audience", 15, detail::kPass4Kinds},
    {"creative rules", 15, detail::kPass5Kinds},
}};

}  // namespace zorv::brand_analyzer
