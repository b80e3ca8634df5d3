#pragma once
// The argument key under which a Look render that outlives its chat turn carries its origin
// (the agent writes it, the Look tools read it). Here so that both sides share it without
// including each other.

#include <string_view>

namespace zorv::first_party_mcp::detached_look {

inline constexpr std::string_view kOriginArgKey = "__zorv_detached_look_origin";

}  // namespace zorv::first_party_mcp::detached_look
