/*
 * Hands out the endpoint set by value under one mutex: the stored override when there is one,
 * otherwise a default-constructed Endpoints, so storing nullopt restores the defaults.
 */
#include "comfy/endpoints.hpp"

#include <mutex>

namespace zorv::comfy {

namespace {

std::mutex& endpoints_mu() {
  static std::mutex mu;
  return mu;
}

std::optional<Endpoints>& endpoints_override() {
  static std::optional<Endpoints> e;
  return e;
}

}  // namespace

Endpoints endpoints() {
  std::lock_guard lk(endpoints_mu());
  return endpoints_override().value_or(Endpoints{});
}

void set_endpoints_for_testing(std::optional<Endpoints> e) {
  std::lock_guard lk(endpoints_mu());
  endpoints_override() = std::move(e);
}

}  // namespace zorv::comfy
