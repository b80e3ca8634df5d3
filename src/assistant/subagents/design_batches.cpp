/*
 * Runs several design briefs as one batch: a single batch task hands out the work, and a queue
 * carries the sessions' answers back to it. start_batch prepares everything on the caller's thread
 * and then spawns run_batch_task, which launches rows in order and sleeps in next_end until a
 * session reports. The loop relies on one report per launch, even for launches that fail or are
 * dropped, because its running count falls only then. A registration moves from its slot into the
 * session task and goes back if the session could not complete, so that the batch can still send
 * the closing event.
 */
#include "subagents/design_batches.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/runtime.hpp"
#include "registry/origin_guards.hpp"
#include "subagents/session_driver.hpp"
#include "subagents/session_events.hpp"

namespace zorv::subagents {

namespace {

const std::shared_ptr<spdlog::logger>& batch_log() {
  static const auto l = log::logger("zorv_lib::subagents");
  return l;
}

// A session task's end as the batch task hears of it: its result, or why it cannot be joined.
struct BatchTaskEnd {
  std::optional<BatchSessionEnd> end;
  std::string join_error;
};

// What the batch task and its session tasks share.
struct BatchShared {
  // The members from here down to pool are set by start_batch before the batch task is spawned and
  // are not reassigned afterwards, so the tasks read them without a lock. The one body serves all
  // sessions and may be called from several threads at once.
  BatchRequest request;
  SessionBody body;
  std::string batch_id;
  std::shared_ptr<design::BatchState> state;
  BatchEventContext context;
  std::uint32_t agent_cap = 0;
  // Must be at least 1: with 0 the batch task would launch nothing and finish at once.
  std::size_t concurrency = 1;
  runtime::ThreadPool* pool = nullptr;
  RegistrationSlots slots;

  std::mutex ended_mutex;
  std::condition_variable ended_cv;
  std::deque<BatchTaskEnd> ended;  // under ended_mutex, in completion order

  // The lock ends before the notify, so the woken batch task does not run straight into it. Only
  // the batch task waits, hence notify_one.
  void report(BatchTaskEnd end) {
    {
      const std::lock_guard lock(ended_mutex);
      ended.push_back(std::move(end));
    }
    ended_cv.notify_one();
  }
  // Blocks without a timeout, so it may be called only while a launched session still owes a
  // report. The predicate covers reports that arrived before the wait began as well as spurious
  // wakeups.
  BatchTaskEnd next_end() {
    std::unique_lock lock(ended_mutex);
    ended_cv.wait(lock, [this] { return !ended.empty(); });
    BatchTaskEnd end = std::move(ended.front());
    ended.pop_front();
    return end;
  }

  // Briefs and session ids are parallel by row, so row must be below the brief count. The agent
  // count passed on is the clamped cap, not the caller's raw agent_count.
  SessionRun session_run(std::size_t row, design::CancelFlag cancel) const {
    SessionRequest r;
    r.provider = request.provider;
    r.key = request.key;
    r.project_id = request.project_id;
    r.brief = request.briefs[row];
    r.agent_count = agent_cap;
    r.mcp_servers = request.mcp_servers;
    r.generation = request.generation;
    r.org_id = request.org_id;
    r.model_context = request.model_context;
    return SessionRun{context.app, context.session_ids[row], std::move(r), std::move(cancel)};
  }
};

// One launched session. Going away without having run (the pool refused or dropped it) puts its
// registration back into its slot, so the finish closes the session, and tells the batch that
// the task cannot be joined.
class BatchSessionTask {
 public:
  BatchSessionTask(std::shared_ptr<BatchShared> batch, std::size_t row, SessionRun run,
              design::SessionRegistration registration)
      : batch_(std::move(batch)), row_(row), run_(std::move(run)),
        registration_(std::move(registration)) {}
  BatchSessionTask(const BatchSessionTask&) = delete;
  BatchSessionTask& operator=(const BatchSessionTask&) = delete;
  // Acts only when run() never got as far as its report. The registration goes back first, because
  // the batch task may reach finish_batch_rows as soon as the report arrives and would otherwise
  // find the slot empty.
  ~BatchSessionTask() {
    if (!batch_) return;
    if (registration_) batch_->slots.put_back(row_, std::move(*registration_));
    batch_->report({std::nullopt, "the session task was dropped before it ran"});
  }

  void run() {
    BatchSessionEnd end;
    try {
      end = run_batch(batch_->body, run_, registration_, row_);
    } catch (...) {
      // The batch closes the row's slot: the session gets its one "session-done" there unless
      // it was already unregistered.
      if (registration_) batch_->slots.put_back(row_, std::move(*registration_));
      // Moving the value out leaves the optional engaged, so it has to be emptied explicitly.
      registration_.reset();
      end = BatchSessionEnd{row_, unlaunched_batch_outcome(false), true};
    }
    // Taking batch_ away before reporting keeps the destructor silent, so one launch cannot count
    // twice. The local reference keeps the queue alive until report returns.
    const std::shared_ptr<BatchShared> batch = std::move(batch_);
    batch->report({std::move(end), {}});
  }

 private:
  std::shared_ptr<BatchShared> batch_;  // none once the task reported
  std::size_t row_;
  SessionRun run_;
  std::optional<design::SessionRegistration> registration_;
};

// Runs on the batch task, which counts the launch as running whatever happens here, so each path
// must lead to one report. The two early exits report a crashed end, which makes the batch task
// record the row as failed and close its slot.
void launch_batch_session(const std::shared_ptr<BatchShared>& batch, std::size_t row) {
  std::optional<design::SessionRegistration> registration = batch->slots.take(row);
  if (!registration) {
    batch_log()->error("design batch {}: every batch session registration is consumed once",
                       batch->batch_id);
    // The slot is already empty here, so the close that follows sends nothing and only the row's
    // result is recorded.
    batch->report({BatchSessionEnd{row, unlaunched_batch_outcome(false), true}, {}});
    return;
  }
  std::unique_ptr<BatchSessionTask> task;
  try {
    // session_run copies strings and may throw, but it is evaluated before the constructor takes
    // the registration over, so the catch block still has it to put back.
    task = std::make_unique<BatchSessionTask>(
        batch, row, batch->session_run(row, registration->cancel()), std::move(*registration));
  } catch (const std::exception& e) {
    batch_log()->error("design batch {}: session task could not be prepared: {}", batch->batch_id,
                       e.what());
    batch->slots.put_back(row, std::move(*registration));
    batch->report({BatchSessionEnd{row, unlaunched_batch_outcome(false), true}, {}});
    return;
  }
  // A refused job goes away unrun, and the task reports itself as it goes.
  (void)batch->pool->spawn([task = std::move(task)] { task->run(); });
}

// An unknown status counts as failed, so a recorded row never goes back to "started", which
// finish_batch_rows reads as not yet ended.
std::string batch_row_status(std::string_view outcome_status) {
  if (outcome_status == "done") return "settled";
  if (outcome_status == "cancelled") return "cancelled";
  return "failed";
}

void record_batch_end(design::BatchState& state, const BatchSessionEnd& end) {
  const std::lock_guard lock(state.results_mutex);
  if (end.row >= state.results.size()) return;
  state.results[end.row].status = batch_row_status(end.outcome.status);
  state.results[end.row].summary = end.outcome.summary;
}

// Settles the rows still "started": those a cancel kept from launching and those whose task was
// dropped unrun. With five rows and a cancel after rows 0 and 1 were launched, rows 2, 3 and 4
// become "cancelled", while 0 and 1 keep the results they reported.
void finish_batch_rows(BatchShared& batch) {
  // Read once, so the stored rows and the events sent below agree even if a cancel arrives in
  // between.
  const bool cancelled = batch.state->cancelled.load();
  const SessionOutcome closing = unlaunched_batch_outcome(cancelled);
  std::vector<std::size_t> unsettled;
  {
    const std::lock_guard lock(batch.state->results_mutex);
    for (std::size_t i = 0; i < batch.state->results.size(); ++i) {
      design::BatchBriefResult& row = batch.state->results[i];
      if (row.status != "started") continue;
      row.status = closing.status;
      row.summary = closing.summary;
      unsettled.push_back(i);
    }
  }
  // The rows were only collected above, so no event is sent while results_mutex is held.
  for (const std::size_t i : unsettled)
    close_unlaunched_batch_session_with(batch.slots, i, cancelled, batch.context);

  std::size_t settled = 0;
  // If the batch is not found under its id the count stays 0, which affects only the log line.
  if (const auto results = design::batch_results(batch.batch_id)) {
    settled = static_cast<std::size_t>(std::ranges::count(
        results->rows, std::string_view("settled"), &design::BatchBriefResult::status));
  }
  batch_log()->info("design batch {} finished: {}/{} briefs settled", batch.batch_id, settled,
                    design::n_count(batch.batch_id));
  // Last, so that whoever sees the batch finished sees everything it did.
  batch.state->finished.store(true);
}

// With six briefs and a concurrency of 4, rows 0 to 3 start at once, the first end lets row 4
// start and the next one row 5. A cancel stops further launches but not the waiting, so sessions
// already running are still collected before the finish.
void run_batch_task(const std::shared_ptr<BatchShared>& batch) {
  const std::size_t total = batch->request.briefs.size();
  std::size_t next = 0;
  std::size_t running = 0;
  for (;;) {
    while (next < total && running < batch->concurrency && !batch->state->cancelled.load()) {
      launch_batch_session(batch, next++);
      ++running;
    }
    if (running == 0) break;
    BatchTaskEnd ended = batch->next_end();
    --running;
    // The row stays "started" and its registration is back in the slot, so finish_batch_rows
    // settles it.
    if (!ended.end) {
      batch_log()->warn("design batch: session task failed to join: {}", ended.join_error);
      continue;
    }
    record_batch_end(*batch->state, *ended.end);
    // Closed here because the row has just been recorded as failed, and finish_batch_rows looks
    // only at rows still "started".
    if (ended.end->crashed)
      close_unlaunched_batch_session_with(batch->slots, ended.end->row, false, batch->context);
  }
  finish_batch_rows(*batch);
}

}  // namespace

std::uint32_t batch_session_agent_cap(std::optional<std::uint32_t> agent_count) {
  if (!agent_count) return kBatchSessionAgentCap;
  return std::clamp<std::uint32_t>(*agent_count, 1, kBatchSessionAgentCap);
}

// With 10 briefs and a cap of 5, 16 / 5 gives 3 sessions at once; a cap of 64 is clamped to 16 and
// gives 1. The clamp keeps the quotient from reaching 0 and the divisor from being 0.
std::size_t batch_concurrency(std::size_t briefs, std::uint32_t agent_cap) {
  const std::uint32_t per_session = std::clamp<std::uint32_t>(agent_cap, 1, kBatchAgentBudget);
  return std::min<std::size_t>(std::max<std::size_t>(briefs, 1), kBatchAgentBudget / per_session);
}

SessionOutcome unlaunched_batch_outcome(bool cancelled) {
  if (cancelled) return {"cancelled", std::string(kBatchCancelledBeforeStart), {}};
  return {"failed", std::string(kBatchFailedBeforeEnd), {}};
}

void RegistrationSlots::fill(std::vector<design::SessionRegistration> registrations) {
  const std::lock_guard lock(mutex_);
  slots_.clear();
  slots_.reserve(registrations.size());
  for (design::SessionRegistration& r : registrations) slots_.emplace_back(std::move(r));
}

std::optional<design::SessionRegistration> RegistrationSlots::take(std::size_t index) {
  const std::lock_guard lock(mutex_);
  if (index >= slots_.size() || !slots_[index]) return std::nullopt;
  std::optional<design::SessionRegistration> taken(std::move(*slots_[index]));
  // A moved-from optional still looks full, so without this reset a second take would hand out an
  // empty shell.
  slots_[index].reset();
  return taken;
}

// A registration that finds no empty slot is destroyed with the parameter, which unregisters its
// session.
void RegistrationSlots::put_back(std::size_t index, design::SessionRegistration registration) {
  const std::lock_guard lock(mutex_);
  if (index < slots_.size() && !slots_[index]) slots_[index].emplace(std::move(registration));
}

void close_unlaunched_batch_session_with(RegistrationSlots& slots, std::size_t index,
                                         bool cancelled, const BatchEventContext& context) {
  // Taking the registration first makes a second close of the same row do nothing, so its
  // "session-done" is not repeated.
  std::optional<design::SessionRegistration> registration = slots.take(index);
  if (!registration || index >= context.session_ids.size()) return;
  // Sent before the reset below, so the registration is still held when the session's last event
  // goes out.
  emit_event(context.app, context.project_id, context.session_ids[index],
             ev_session_done(unlaunched_batch_outcome(cancelled), 0), context.generation);
  registration.reset();
}

BatchSessionEnd run_batch(const SessionBody& body, const SessionRun& run,
                          std::optional<design::SessionRegistration>& registration,
                          std::size_t row) {
  SessionOutcome outcome =
      settled_session_outcome(body, run, "design batch: launched session task panicked");
  // Ended before the result is returned, so the registration is gone by the time the batch records
  // the row.
  registration.reset();
  return BatchSessionEnd{row, std::move(outcome), false};
}

std::expected<BatchStarted, AppError> start_batch(const shell::AppHandle& app,
                                                  BatchRequest request, SessionBody body,
                                                  BatchSeams seams) {
  runtime::Runtime* rt = app.runtime();
  if (rt == nullptr) {
    return std::unexpected(
        AppError::config("Design batch could not start: the application is not running."));
  }
  // Views the string inside request, which therefore must not be moved until the origin check is
  // done.
  std::optional<std::string_view> origin_org;
  if (request.org_id) origin_org = *request.org_id;
  // Held until the batch task is launched, so no transition passes between the checks and it.
  auto origin = registry::begin_project_origin_command_at(request.project_id, request.generation,
                                                          origin_org);
  if (!origin) return std::unexpected(std::move(origin.error()));

  const std::uint32_t agent_cap = batch_session_agent_cap(request.agent_count);
  std::vector<std::string> ids;
  std::vector<design::BatchBriefResult> rows;
  ids.reserve(request.briefs.size());
  rows.reserve(request.briefs.size());
  for (const std::string& brief : request.briefs) {
    ids.push_back(design::make_session_id(ids));
    rows.push_back({brief, ids.back(), "started", std::nullopt});
  }
  std::string batch_id = "db-" + ids::short_id();

  // Dropping the registrations made so far unregisters their sessions again.
  std::vector<design::SessionRegistration> registrations;
  registrations.reserve(ids.size());
  for (const std::string& id : ids) {
    auto registration =
        design::register_session(id, request.project_id, request.generation, request.org_id);
    if (!registration) return std::unexpected(std::move(registration.error()));
    registrations.push_back(std::move(*registration));
  }

  auto batch = std::make_shared<BatchShared>();
  batch->slots.fill(std::move(registrations));
  batch->context = BatchEventContext{app, request.project_id, request.generation, ids};
  // The state gets its own copy of the rows; the caller receives the starting snapshot, whatever
  // the batch task changes meanwhile.
  batch->state = std::make_shared<design::BatchState>(ids, request.generation, rows);
  batch->batch_id = batch_id;
  batch->agent_cap = agent_cap;
  batch->concurrency = batch_concurrency(request.briefs.size(), agent_cap);
  // The blocking pool keeps idle threads for a while, so a batch's sessions reuse the threads of
  // the sessions before them (the worker pool starts and ends one thread per long task).
  batch->pool = seams.session_pool != nullptr ? seams.session_pool : &rt->blocking();
  batch->body = std::move(body);
  // Moved only now, because the project id and the brief count are still read from request above.
  batch->request = std::move(request);
  // Recorded before the spawn, because finish_batch_rows looks the batch up by its id.
  design::add_batch(batch_id, batch->state);

  const std::size_t concurrency = batch->concurrency;
  const std::shared_ptr<design::BatchState> state = batch->state;
  if (!rt->blocking().spawn([batch] { run_batch_task(batch); })) {
    // The sessions leave the registry with the last reference to the batch, here.
    design::remove_batch(batch_id, *state);
    return std::unexpected(
        AppError::config("Design batch could not start: the application is shutting down."));
  }
  return BatchStarted{std::move(batch_id), std::move(rows), concurrency};
}

std::expected<BatchStarted, AppError> start_design_batch(const shell::AppHandle& app,
                                                         BatchRequest request) {
  return start_batch(app, std::move(request), design_session_body());
}

}  // namespace zorv::subagents
