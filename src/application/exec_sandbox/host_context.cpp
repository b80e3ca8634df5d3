/*
 * Builds a run's context from its job and keeps it in the thread's slot for as long as the
 * returned guard lives.
 */
#include "exec_sandbox/host_context.hpp"

#include <algorithm>

namespace zorv::exec_sandbox {

HostCtx host_ctx_from_job(const Job& job, std::chrono::steady_clock::time_point installed_at) {
  // Logs, generator state and cached board text keep their defaults, so nothing carries over from
  // an earlier run.
  HostCtx ctx;
  ctx.project_id = job.project_id;
  ctx.board_error = job.board_error;
  ctx.looks_error = job.looks_error;
  ctx.now = job.now;
  ctx.deadline = installed_at + std::chrono::milliseconds(std::min(job.budget_ms, kMaxBudgetMs));
  ctx.planner_posts = job.planner_posts;
  ctx.board = job.board;
  ctx.looks = job.looks;
  return ctx;
}

Reset::~Reset() {
  internal::HostSlot& slot = internal::host_slot();
  slot.ctx.reset();
  slot.borrowed = false;
}

Reset install_host(HostCtx ctx) {
  internal::HostSlot& slot = internal::host_slot();
  slot.ctx = std::move(ctx);
  slot.borrowed = false;
  // Built directly in the caller's object, so the destructor does not empty the slot here.
  return Reset();
}

bool host_installed() { return internal::host_slot().ctx.has_value(); }

}  // namespace zorv::exec_sandbox
