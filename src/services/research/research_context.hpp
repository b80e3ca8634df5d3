#pragma once
// The account snapshot of research work (ResearchContext): captured once for the account
// generation the caller expects, it carries the maker's server base, the session token and the
// research entity, and pins the local account owner and the active organisation so that later
// steps can prove nothing has changed. Also owns the research entity file
// ("research_entity_id" under the data root) and the session token's reading.
//
// Errors: the account boundary's refusal (account_boundary::kRefusal) when the generation moved
// or a transition runs; kStaleAccountText when the owner changed or a generation was published
// during a wait; kStaleWorkspaceText when the active organisation changed. The outbox and its
// drain match on these texts.
//
// Threads: a context is read-only after capture and may be used from any thread; a copy is an
// independent subscriber of the generation watch that keeps its source's seen version. The
// account-boundary write is held only inside capture, capture_with, ensure_current and
// with_current, never across a wait.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"

namespace zorv::research {

inline constexpr std::string_view kStaleAccountText =
    "account changed while account-scoped research was in flight";
inline constexpr std::string_view kStaleWorkspaceText =
    "workspace changed while account-scoped research was in flight";
// The research entity file, directly under the data root.
inline constexpr std::string_view kResearchEntityFile = "research_entity_id";
// The secret that holds the session (namespace "workspace"), a JSON document with "token".
inline constexpr std::string_view kSessionSecret = "zorv_session";

// AppError Config kStaleAccountText.
AppError stale_research_error();

namespace detail {
template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, AppError>> : std::true_type {};

// What with_current answers for a body that returns R: R itself when it already is an
// expected<T, AppError>, else expected<R, AppError>.
template <class R>
struct current_result {
  using type = std::expected<R, AppError>;
};
template <class T>
struct current_result<std::expected<T, AppError>> {
  using type = std::expected<T, AppError>;
};
}  // namespace detail

class ResearchContext {
 public:
  // Steps of the capture: begin_write(expected) (its refusal unchanged), a receiver of the
  // generation watch, the owner, the active organisation, the server base (its error), the
  // session token and the research entity, all while the write is open. A base that may not
  // carry a bearer token (neither https nor plain http to this machine) gives a context without
  // session token, with one warning per process.
  [[nodiscard]] static std::expected<ResearchContext, AppError> capture(std::uint64_t expected);

  // capture() that also evaluates `f` once, with the write still open, after every read
  // succeeded. `f` runs on the calling thread and must not begin an account transition.
  template <class F>
  [[nodiscard]] static auto capture_with(std::uint64_t expected, F&& f)
      -> std::expected<std::pair<ResearchContext, std::invoke_result_t<F&>>, AppError> {
    auto opened = open_capture(expected);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto& [context, write] = *opened;
    auto value = f();
    write.release();
    return std::pair<ResearchContext, std::invoke_result_t<F&>>(std::move(context),
                                                                std::move(value));
  }

  // begin_write for the context's generation, then the owner and the active organisation read
  // again and compared byte for byte (owner first).
  [[nodiscard]] std::expected<void, AppError> ensure_current() const;

  // ensure_current()'s checks, then `f` with the write still open (so account transitions wait
  // for it); the checks' error or f's result. A body that returns an expected<T, AppError> is
  // answered as it is; an exception of `f` passes through, the write ended. A with_current
  // inside the body opens a second write, which a waiting transition refuses cleanly.
  template <class F>
  auto with_current(F&& f) const -> typename detail::current_result<std::invoke_result_t<F&>>::type {
    using Result = typename detail::current_result<std::invoke_result_t<F&>>::type;
    auto write = open_current();
    if (!write) return Result(std::unexpect, std::move(write.error()));
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return Result();
    } else {
      return Result(f());
    }
  }

  // Runs `op` on the calling thread with the token of a GenerationBoundCancel for the context's
  // generation, made from `cancel`: a publication of the generation while `op` waits cancels
  // that token. Before: ensure_current(), and a generation already moved, give their errors and
  // `op` does not start. After `op` returns: a publication since the start gives
  // stale_research_error() whatever `op` answered; then op's own error; then ensure_current()
  // again. `op` takes a const CancelToken& and returns std::expected<T, AppError>.
  template <class Op>
  auto await_while_current(Op&& op, const CancelToken& cancel = CancelToken::never()) const
      -> std::invoke_result_t<Op&, const CancelToken&> {
    using Result = std::invoke_result_t<Op&, const CancelToken&>;
    static_assert(detail::is_expected<Result>::value,
                  "the wait answers std::expected<T, AppError>");
    if (auto ok = ensure_current(); !ok) return Result(std::unexpect, std::move(ok.error()));
    account_boundary::GenerationBoundCancel bound(account_generation, cancel);
    if (bound.changed() || watch_moved()) return Result(std::unexpect, stale_research_error());
    const CancelToken token = bound.token();
    Result result = op(token);
    if (bound.changed()) return Result(std::unexpect, stale_research_error());
    if (!result) return result;
    if (auto ok = ensure_current(); !ok) return Result(std::unexpect, std::move(ok.error()));
    return result;
  }

  std::string server_base;                     // never ends in "/"
  std::optional<std::string> owner_id;         // the local account owner at capture
  std::optional<std::string> active_org;       // the active organisation at capture
  std::optional<std::string> session_token;    // absent: signed out (or an unsafe base)
  std::optional<std::string> research_entity;  // absent: none set
  account_boundary::GenerationReceiver generation_watch;  // its seen version: at capture
  std::uint64_t account_generation = 0;

 private:
  explicit ResearchContext(account_boundary::GenerationReceiver watch)
      : generation_watch(std::move(watch)) {}
  // The capture's reads with the write still open, for capture_with.
  static std::expected<std::pair<ResearchContext, account_boundary::AccountWrite>, AppError>
  open_capture(std::uint64_t expected);
  // ensure_current()'s checks, the write left open.
  std::expected<account_boundary::AccountWrite, AppError> open_current() const;
  // True when the context's own receiver (a copy) saw a publication or the watch holds another
  // generation.
  bool watch_moved() const;
};

// The session token: the string member "token" of the secret kSessionSecret (namespace
// "workspace"), exactly as stored; none when the secret is missing or unreadable, not JSON, or
// its "token" is missing, not a string or empty.
std::optional<std::string> session_jwt();

// The research entity file's text, trimmed; none when it is missing, unreadable, not UTF-8 or
// blank.
std::optional<std::string> current_entity_id();

// A present id that is not blank is stored trimmed (write_atomic; its error); otherwise the file
// is removed: a missing file is success, any other removal failure the Io error. Call it inside
// with_current.
[[nodiscard]] std::expected<void, AppError> set_current_entity_id(std::optional<std::string_view> id);

// Test support: lets the next unsafe server base warn again.
void reset_unsafe_base_warning_for_testing();

}  // namespace zorv::research
