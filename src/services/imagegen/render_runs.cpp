#include "imagegen/render_runs.hpp"

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace zorv::imagegen {

namespace render_runs_detail {

// One registered run: the source that cancels it and its project. Shared by the registry and the
// run's registration; identity is the object itself.
struct Entry {
  CancelSource source;
  std::string project_id;
};

}  // namespace render_runs_detail

namespace {

using render_runs_detail::Entry;

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> runs;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: runs may end during process exit
  return *r;
}

// The double nearest the shortest decimal form of `v`, so that 0.1f is written 0.1 and not
// 0.10000000149011612.
double shortest_f32(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, v);
  if (ec != std::errc()) return v;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace

RenderRun::RenderRun(std::string run_id, std::shared_ptr<Entry> entry)
    : run_id_(std::move(run_id)), entry_(std::move(entry)), listed_(true) {}

RenderRun::RenderRun(RenderRun&& other) noexcept
    : run_id_(std::move(other.run_id_)),
      entry_(std::move(other.entry_)),
      listed_(std::exchange(other.listed_, false)) {}

RenderRun& RenderRun::operator=(RenderRun&& other) noexcept {
  if (this != &other) {
    finish();
    run_id_ = std::move(other.run_id_);
    entry_ = std::move(other.entry_);
    listed_ = std::exchange(other.listed_, false);
  }
  return *this;
}

RenderRun::~RenderRun() { finish(); }

const std::string& RenderRun::project_id() const noexcept {
  static const std::string empty;
  return entry_ ? entry_->project_id : empty;
}

CancelToken RenderRun::token() const { return entry_ ? entry_->source.token() : CancelToken(); }

void RenderRun::finish() noexcept {
  if (!listed_) return;
  listed_ = false;
  std::shared_ptr<Entry> removed;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.runs.find(run_id_);
    if (it != r.runs.end() && it->second == entry_) {
      removed = std::move(it->second);
      r.runs.erase(it);
    }
  }
}

RenderRun register_render_run(std::string run_id, std::string project_id, const CancelToken& parent) {
  auto entry = std::make_shared<Entry>(Entry{CancelSource(parent), std::move(project_id)});
  std::shared_ptr<Entry> replaced;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto [it, inserted] = r.runs.try_emplace(run_id, entry);
    if (!inserted) replaced = std::exchange(it->second, entry);
  }
  // The replaced run's registration still holds its source: dropping the registry's share here
  // does not end its token.
  return RenderRun(std::move(run_id), std::move(entry));
}

bool cancel_render_run(std::string_view run_id,
                       const std::function<bool(std::string_view)>& allowed) {
  std::shared_ptr<Entry> entry;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.runs.find(run_id);
    if (it == r.runs.end()) return false;
    if (allowed && !allowed(it->second->project_id)) return false;
    entry = std::move(it->second);
    r.runs.erase(it);
  }
  // Wake-up callbacks of the token run here, outside the registry mutex.
  entry->source.cancel();
  return true;
}

void finish_render_run(RenderRun& run) noexcept { run.finish(); }

NodeRenderProgress NodeRenderProgress::make(std::string_view workspace_id,
                                            std::string_view node_id, std::string_view run_id,
                                            const comfy::RenderProgress& record, bool done) {
  return NodeRenderProgress{std::string(workspace_id), std::string(node_id), std::string(run_id),
                            record.message, record.phase, record.progress, record.preview, done};
}

nlohmann::ordered_json to_json(const NodeRenderProgress& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["workspaceId"] = p.workspace_id;
  out["nodeId"] = p.node_id;
  out["runId"] = p.run_id;
  out["status"] = p.status;
  out["phase"] = p.phase;
  out["progress"] = p.progress ? nlohmann::ordered_json(shortest_f32(*p.progress)) : nullptr;
  if (p.preview) out["preview"] = *p.preview;
  out["done"] = p.done;
  return out;
}

std::string to_json_text(const NodeRenderProgress& p) { return to_json(p).dump(); }

}  // namespace zorv::imagegen
