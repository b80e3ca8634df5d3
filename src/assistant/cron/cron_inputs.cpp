/*
 * Keeps a patch's explicit null apart from an absent timezone by filling the outer optional.
 */
#include "cron/cron_inputs.hpp"

namespace zorv::cron::detail {

void read_patch_timezone(json::Reader& r, std::optional<std::optional<std::string>>& out) {
  if (r.read_null()) {
    out.emplace(std::nullopt);
    return;
  }
  out.emplace(std::string(r.read_str("a string")));
}

}  // namespace zorv::cron::detail
