/*
 * Keeps one WorkerRegion per thread, which WorkerRegionScope swaps in and puts back, and binds
 * Bounds to its JSON fields. A new thread starts with the default state and inherits nothing from
 * the one that created it.
 */
#include "moodboard_templates/region.hpp"

#include <tuple>

namespace zorv::moodboard_templates {

namespace {

thread_local WorkerRegion t_worker_region;

struct BoundsTable {
  using T = Bounds;
  static constexpr std::string_view name = "Bounds";
  static constexpr auto fields = ::zorv::json::field_table(json::field("x", &T::x), json::field("y", &T::y),
                                                 json::field("w", &T::w), json::field("h", &T::h));
};

}  // namespace

WorkerRegion current_worker_region() { return t_worker_region; }

// The initializer saves the old state before the body overwrites it, so nested scopes unwind to
// the outer value one by one.
WorkerRegionScope::WorkerRegionScope(WorkerRegion state) : previous_(t_worker_region) {
  t_worker_region = state;
}

WorkerRegionScope::~WorkerRegionScope() { t_worker_region = previous_; }

}  // namespace zorv::moodboard_templates

namespace zorv::json {

void Describe<moodboard_templates::Bounds>::read_json(Reader& r, moodboard_templates::Bounds& out) {
  read_table<moodboard_templates::BoundsTable>(r, out);
}
void Describe<moodboard_templates::Bounds>::write_json(Writer& w,
                                                        const moodboard_templates::Bounds& v) {
  write_table<moodboard_templates::BoundsTable>(w, v);
}

}  // namespace zorv::json
