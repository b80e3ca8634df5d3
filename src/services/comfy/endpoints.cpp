/*
 * Answers the built-in addresses and limits unless a test has stored a replacement, which then
 * supplies the whole set.
 */
#include "comfy/endpoints.hpp"

#include "core/test_override.hpp"

namespace zorv::comfy {

namespace {

constinit TestOverride<Endpoints> g_endpoints;

}  // namespace

Endpoints endpoints() { return g_endpoints.value_or(Endpoints{}); }

void set_endpoints_for_testing(std::optional<Endpoints> e) { g_endpoints.replace(std::move(e)); }

}  // namespace zorv::comfy
