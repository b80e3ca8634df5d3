#pragma once
// zorv::directions_store direction artifact records: a saved look (DirectionArtifact), one
// creative direction with its name, compiled image prompt, render settings and the images
// rendered from it, and one rendered image of it (RenderMeta).
//
// JSON forms through zorv::json: stored (pretty) and command (compact) text with the keys in
// declaration order, and the value form with sorted keys, on which a look's fingerprint rests.
// Snake-case keys, no aliases; unknown keys are skipped and lost on the next write. A look needs
// `id`, `name`, `created_at`, `base_prompt`, `direction` (any JSON, null included) and
// `compiled_prompt`; `mode` reads missing as "", the two lists as empty, `overrides` and
// `template_ref` (any JSON) read missing or null as absent and are written as null. A positional
// array holds six to eleven elements. A RenderMeta needs `filename` and `engine`; `references`
// reads missing as empty. Every key is always written. Plain values.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "types/free_json.hpp"

namespace zorv::directions_store {

struct RenderMeta {
  std::string filename;
  std::string engine;
  std::vector<std::string> references;
  bool operator==(const RenderMeta&) const = default;
};

struct DirectionArtifact {
  std::string id;
  std::string name;
  std::string created_at;
  std::string base_prompt;
  types::FreeJson direction;
  std::string compiled_prompt;
  std::string mode;
  std::vector<std::string> renders;
  std::vector<RenderMeta> render_meta;
  std::optional<types::FreeJson> overrides;
  std::optional<types::FreeJson> template_ref;
  bool operator==(const DirectionArtifact&) const = default;
};

}  // namespace zorv::directions_store

template <> struct zorv::json::Describe<zorv::directions_store::RenderMeta> {
  using M = zorv::directions_store::RenderMeta;
  static constexpr std::string_view name = "RenderMeta";
  static constexpr auto fields =
      ::zorv::json::field_table(field("filename", &M::filename), field("engine", &M::engine),
                      field("references", &M::references, Default()));
};

template <> struct zorv::json::Describe<zorv::directions_store::DirectionArtifact> {
  using D = zorv::directions_store::DirectionArtifact;
  static constexpr std::string_view name = "DirectionArtifact";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &D::id), field("name", &D::name), field("created_at", &D::created_at),
      field("base_prompt", &D::base_prompt), field("direction", &D::direction),
      field("compiled_prompt", &D::compiled_prompt), field("mode", &D::mode, Default()),
      field("renders", &D::renders, Default()), field("render_meta", &D::render_meta, Default()),
      field("overrides", &D::overrides, Default()),
      field("template_ref", &D::template_ref, Default()));
};
