#pragma once
// zorv::moodboard_templates region: the rectangle record of native moodboards (Bounds) and the
// worker region state of one tool call: not a worker call, a worker without a board region, or a
// worker with its region. The state is held per thread; with_worker_region sets it around one
// call and always puts the previous value back, and the tool dispatcher hands the value of its
// calling thread to the handler, so a handler never reads the thread's value itself.

#include <utility>

#include "json/json.hpp"

namespace zorv::moodboard_templates {

// A rectangle in board coordinates (f32), top-left corner and size.
struct Bounds {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  bool operator==(const Bounds&) const = default;
};

struct WorkerRegion {
  enum class State { NotWorker, WorkerWithoutRegion, Region };
  State state = State::NotWorker;
  Bounds rect;  // the worker's region; meaningful in State::Region only

  static WorkerRegion not_worker() { return {}; }
  static WorkerRegion without_region() { return {State::WorkerWithoutRegion, {}}; }
  static WorkerRegion region(Bounds rect) { return {State::Region, rect}; }
  bool operator==(const WorkerRegion&) const = default;
};

// The calling thread's state: not a worker call unless a with_worker_region call is running on
// this thread.
WorkerRegion current_worker_region();

// Sets the thread's state for its lifetime and puts the previous one back when it goes away,
// also during unwinding.
class WorkerRegionScope {
 public:
  explicit WorkerRegionScope(WorkerRegion state);
  ~WorkerRegionScope();
  WorkerRegionScope(const WorkerRegionScope&) = delete;
  WorkerRegionScope& operator=(const WorkerRegionScope&) = delete;

 private:
  WorkerRegion previous_;
};

// Runs `call` on this thread with the state set; answers what the call answers.
template <class F> decltype(auto) with_worker_region(WorkerRegion state, F&& call) {
  const WorkerRegionScope scope(state);
  return std::forward<F>(call)();
}

}  // namespace zorv::moodboard_templates

template <> struct zorv::json::Describe<zorv::moodboard_templates::Bounds> {
  static void read_json(Reader& r, zorv::moodboard_templates::Bounds& out);
  static void write_json(Writer& w, const zorv::moodboard_templates::Bounds& v);
};
