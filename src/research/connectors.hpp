#pragma once
// The two creator-research connectors that serve tools beside the MCP servers: shop research and
// social research. Which server ids name them, and the calls the tool layer makes to them, behind
// an interface. The connectors themselves are not part of this build yet: the interface in use
// fails every call with a configuration error.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::research {

// "fastmoss", "shop", "zorv-shop" or "zorv_shop", in any case.
bool is_fastmoss_id(std::string_view server_id);
// "monid", "social", "zorv-social" or "zorv_social", in any case.
bool is_monid_id(std::string_view server_id);

class ResearchConnectors {
 public:
  virtual ~ResearchConnectors() = default;
  // A shop-research tool call for the expected account generation: its result value.
  [[nodiscard]] virtual std::expected<nlohmann::json, AppError> call_shop_tool(
      std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
      const CancelToken& cancel) const;
  // A social-research tool call for the expected account generation: its result value.
  [[nodiscard]] virtual std::expected<nlohmann::json, AppError> call_social_tool(
      std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
      const CancelToken& cancel) const;
};

// Config "research connectors are not available yet" for every call.
std::shared_ptr<const ResearchConnectors> unavailable_connectors();

}  // namespace zorv::research
