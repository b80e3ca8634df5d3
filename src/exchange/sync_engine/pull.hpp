#pragma once
// zorv::sync_engine pull: one pull of a workspace (pull_and_apply_with_reset), the apply of one
// pulled page (apply_pull_response) with its replay-snapshot fence, and the sync loop's form
// that announces what changed (pull_apply_emit). Pulls of one workspace never overlap: each
// holds the workspace's pull serializer from its recoveries to the end of its apply.
//
// The page walk sends registry rows to apply_batch_owned in runs of consecutive registry
// changes, chat changes to the chat store, media and brain operations to the slots the
// application installed (parked while a slot is empty, replayed before a later page once it is
// filled), every other type to apply_batch_owned one change at a time. A failure stops the page
// where it happened: what applied stays, the cursor does not move, the next pull asks again.
//
// Threads: any; the calls block (HTTP request, file work). Failures are AppError in the
// expected; no call throws. Lock order: pull serializer, account write, registry ownership lock.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "sync/applied.hpp"
#include "sync/config.hpp"
#include "sync/wire.hpp"

namespace zorv::http {
class Client;
}

namespace zorv::sync_engine {

inline constexpr std::string_view kPullWaitAccountChanged =
    "account changed while waiting to pull workspace state";
inline constexpr std::string_view kSnapshotStaleBefore =
    "Local state changed before sync snapshot apply; retrying full replay";
inline constexpr std::string_view kNotAMemberReason = "this account is not a member of the workspace";
// A pull reply larger than this is refused ("sync pull decode: ..." with the client's text).
inline constexpr std::size_t kMaxPullReplyBytes = std::size_t{256} << 20;

// The pull mutex of one workspace: a busy flag under `mu`, waited for on `cv`. The waiter also
// registers `cv` with the account boundary, so an account transition wakes it.
struct PullSerializer {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  int waiting = 0;  // threads in the wait (tests watch it)
};

// The serializer of the workspace, created on first use and never removed.
PullSerializer& pull_serializer(std::string_view workspace_id);

// Holds a workspace's pull serializer; releases it when destroyed. Move-only.
class PullGuard {
 public:
  explicit PullGuard(PullSerializer& serializer) : serializer_(&serializer) {}
  PullGuard(PullGuard&& other) noexcept : serializer_(std::exchange(other.serializer_, nullptr)) {}
  PullGuard& operator=(PullGuard&&) = delete;
  PullGuard(const PullGuard&) = delete;
  PullGuard& operator=(const PullGuard&) = delete;
  ~PullGuard();

 private:
  PullSerializer* serializer_;
};

// Waits for the workspace's serializer in a race against the account generation: a generation
// other than the configuration's, before or during the wait, gives Config
// kPullWaitAccountChanged (the generation is tested first at every wake). An account write is
// opened and closed before the wait and again once the serializer is held; its refusal is
// answered (and the serializer released).
[[nodiscard]] std::expected<PullGuard, AppError> acquire_pull_serializer(
    const sync::SyncConfig& config, std::string_view workspace_id);

// One pull: the recoveries of interrupted local writes, the cursor (reset to 0 first when
// `reset`), GET <base>/pull?workspace_id=…&since=…&snapshot_v1=…, then apply_pull_response.
// Errors: safe_segment's, the serializer's, the recoveries', the cursor's, "sync pull: <text>",
// "sync pull HTTP <status> <reason>" (a 403 also pauses the workspace), "sync pull decode:
// <text>", sync::kUnrequestedSnapshot, and the apply's.
[[nodiscard]] std::expected<sync::Applied, AppError> pull_and_apply_with_reset(
    const sync::SyncConfig& config, const http::Client& client, std::string_view workspace_id,
    bool reset);

// Applies one decoded page of the workspace pulled after cursor `since` and moves the cursor
// (written last). Errors: the snapshot envelope's, kSnapshotStaleBefore, the snapshot fence's
// ("Local state changed during sync snapshot apply; retrying full replay"), every applier's and
// every account write's; the cursor is then unchanged.
[[nodiscard]] std::expected<sync::Applied, AppError> apply_pull_response(
    const sync::SyncConfig& config, const http::Client& client, std::string_view workspace_id,
    std::int64_t since, sync::PullResponse response);

// pull_and_apply_with_reset without reset, then emit_applied under an account write of the
// configuration's generation (nothing is emitted when that write is refused: its error is
// answered). Answers the applied total.
[[nodiscard]] std::expected<std::uint32_t, AppError> pull_apply_emit(
    const sync::SyncConfig& config, const http::Client& client, std::string_view workspace_id);

// Test hook: runs before each change of a page's walk, with its index (none: nothing).
void set_before_pulled_change_for_testing(std::function<void(std::size_t index)> hook);

}  // namespace zorv::sync_engine
