/*
 * Holds one process-wide set of callable services and forwards calls to it. Installing swaps a
 * shared pointer under a mutex, and a forwarded call copies that pointer under the same mutex,
 * then runs the function with the mutex released. A swap therefore leaves a call already running
 * undisturbed, as it keeps its old set alive until it returns. An empty slot becomes a Config
 * error through call(), except for the ownership lock, which has a working fallback.
 */
#include "workspace/neighbour_services.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace zorv::workspace {

namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

// Starts as a set with empty slots, so the pointer is not null before the first install. Touch it
// only with services_mutex() held.
std::shared_ptr<const NeighbourServices>& installed() {
  static std::shared_ptr<const NeighbourServices> s = std::make_shared<NeighbourServices>();
  return s;
}

std::shared_ptr<const NeighbourServices> snapshot() {
  std::lock_guard lock(services_mutex());
  return installed();
}

AppError not_available(std::string_view service) {
  return AppError::config(std::string(service) + " is not installed in this process");
}

// Calls the installed function, or answers that the service is missing.
template <class Member, class... A>
auto call(Member member, std::string_view service, A&&... args)
    -> decltype((std::declval<const NeighbourServices&>().*member)(std::forward<A>(args)...)) {
  // This local copy owns the set that fn refers to; without it a concurrent install could destroy
  // the function during the call.
  const auto services = snapshot();
  const auto& fn = (*services).*member;
  if (!fn) return std::unexpected(not_available(service));
  return fn(std::forward<A>(args)...);
}

}  // namespace

void install_neighbour_services(NeighbourServices services) {
  // Built before the lock is taken, so the allocation does not hold up callers.
  auto next = std::make_shared<const NeighbourServices>(std::move(services));
  std::lock_guard lock(services_mutex());
  installed() = std::move(next);
}

void reset_neighbour_services() { install_neighbour_services(NeighbourServices{}); }

// Editing the copy changes nothing until it is installed again, and of two threads doing so at
// once the later install wins.
NeighbourServices installed_neighbour_services() { return *snapshot(); }

bool neighbour_services_installed() {
  const auto s = snapshot();
  return s->load_registry && s->load_registry_current && s->list_projects && s->get_project &&
         s->lock_registry_ownership && s->list_implemented_tools && s->load_profile &&
         s->list_client_documents && s->read_memory_feed && s->list_directions;
}

namespace neighbours {

Fallible<types::Registry> load_registry() {
  return call(&NeighbourServices::load_registry, "registry store");
}

Fallible<types::Registry> load_registry_current() {
  return call(&NeighbourServices::load_registry_current, "registry store");
}

Fallible<std::vector<types::ProjectCard>> list_projects(const std::optional<std::string>& org_id) {
  return call(&NeighbourServices::list_projects, "project list", org_id);
}

Fallible<types::Project> get_project(const std::string& project_id) {
  return call(&NeighbourServices::get_project, "project store", project_id);
}

std::shared_ptr<void> lock_registry_ownership() {
  const auto services = snapshot();
  if (services->lock_registry_ownership) return services->lock_registry_ownership();
  // One mutex for all callers. The returned handle owns the lock, and dropping its last copy
  // unlocks it, which must happen on the locking thread.
  static std::mutex fallback;
  return std::make_shared<std::unique_lock<std::mutex>>(fallback);
}

Fallible<std::vector<std::string>> list_implemented_tools(const std::string& server_id) {
  return call(&NeighbourServices::list_implemented_tools, "built-in tool catalog", server_id);
}

Fallible<types::ClientProfile> load_profile(const std::string& client_id) {
  return call(&NeighbourServices::load_profile, "client profile store", client_id);
}

Fallible<std::vector<std::string>> list_client_documents(const std::string& client_id) {
  return call(&NeighbourServices::list_client_documents, "client document store", client_id);
}

Fallible<std::vector<types::MemoryItem>> read_memory_feed(const std::string& client_id) {
  return call(&NeighbourServices::read_memory_feed, "client memory feed", client_id);
}

Fallible<std::vector<DirectionSummary>> list_directions(const std::string& project_id) {
  return call(&NeighbourServices::list_directions, "direction store", project_id);
}

}  // namespace neighbours

}  // namespace zorv::workspace
