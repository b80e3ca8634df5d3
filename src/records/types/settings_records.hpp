#pragma once
// The three small records held by the settings record: spending caps (`budgets`), the generated
// avatar of a workspace (`workspace_avatars`, also an organisation row's `avatar`) and the progress
// of a front-end surface tour (`surface_tours`). Each is read and written through zorv::json with
// the field tables below: every key always written (absent values as null), a missing key or an
// array that ends early taking the record's own default.
//
// Plain values; copy them freely.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/json.hpp"

namespace zorv::types {

// Caps on model spending over the last 30 days, in US dollars; absent means no cap. The record's
// own default is no caps; only the default settings record carries a workspace cap of 25.0.
struct BudgetCaps {
  std::optional<double> workspace_usd_30d;
  std::optional<double> project_usd_30d;
  bool operator==(const BudgetCaps&) const = default;
};

// A generated avatar: a shape name and a palette name, any text (checked where avatars are set).
struct WorkspaceAvatar {
  std::string shape;
  std::string palette;
  bool operator==(const WorkspaceAvatar&) const = default;
};

// How far the user has come in the tour of one front-end surface; stored, never interpreted.
struct SurfaceTourState {
  std::optional<std::string> status;  // "pending", "skipped" or "done" in use
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> version;
  std::optional<std::string> first_seen_at;
  bool operator==(const SurfaceTourState&) const = default;
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::BudgetCaps> {
  using T = zorv::types::BudgetCaps;
  static constexpr std::string_view name = "BudgetCaps";
  static constexpr auto fields =
      ::zorv::json::field_table(field("workspace_usd_30d", &T::workspace_usd_30d, Default()),
                      field("project_usd_30d", &T::project_usd_30d, Default()));
};

template <> struct zorv::json::Describe<zorv::types::WorkspaceAvatar> {
  using T = zorv::types::WorkspaceAvatar;
  static constexpr std::string_view name = "WorkspaceAvatar";
  static constexpr auto fields = ::zorv::json::field_table(field("shape", &T::shape, Default()),
                                                 field("palette", &T::palette, Default()));
};

template <> struct zorv::json::Describe<zorv::types::SurfaceTourState> {
  using T = zorv::types::SurfaceTourState;
  static constexpr std::string_view name = "SurfaceTourState";
  static constexpr auto fields = ::zorv::json::field_table(
      field("status", &T::status, Default()), field("step", &T::step, Default()),
      field("version", &T::version, Default()),
      field("first_seen_at", &T::first_seen_at, Default()));
};
