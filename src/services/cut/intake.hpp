#pragma once
// zorv::cut intake: which blocks of a Looks canvas a cut assembles (`resolve_assembly`) and what
// they become (`sources_from_nodes`): footage sources in request order, at most one caption file
// and one scratch track, and every problem as a refusal (nothing may be rendered) or a skip (the
// block is left out). Values only; the probe the caller supplies is the only outside work. Any
// thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "edl/edl.hpp"
#include "looks_graph/view.hpp"
#include "video/video.hpp"

namespace zorv::cut {

// The clip names of every cut message: "a, b, c" for up to three, "a, b, c and 2 more" for five.
using edl::name_list;

// The largest caption file read; a larger one is refused unread.
inline constexpr std::uintmax_t kMaxCaptionBytes = std::uintmax_t{16} << 20;

// One footage block that can be cut.
struct CutSource {
  std::string node_id;
  std::string asset;  // the clip's label in every cut message
  std::filesystem::path path;
  std::optional<double> in_s;
  std::optional<double> out_s;
  std::optional<double> duration_s;
  std::optional<double> fps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> has_audio;
};

struct CaptionSource {
  std::string node_id;
  std::string asset;
  std::string text;  // the whole file, valid UTF-8
};

struct ScratchSource {
  std::optional<double> duration_s;
  std::string node_id;
  std::string asset;
  std::filesystem::path path;
};

// A block left out of the cut.
struct SkippedBlock {
  std::string node_id;
  std::string kind;  // as read, "unknown" when missing
  std::string reason;
  bool operator==(const SkippedBlock&) const = default;
};
// {"nodeId","kind","reason"}.
nlohmann::ordered_json to_json(const SkippedBlock& skipped);

struct CutIntake {
  std::vector<CutSource> sources;
  std::vector<SkippedBlock> skipped;
  std::vector<std::string> refusals;
  std::optional<ScratchSource> scratch;
  std::vector<std::string> extra_audio;
  std::optional<CaptionSource> caption;
  std::vector<std::string> extra_captions;
};

struct Assembly {
  std::vector<std::string> node_ids;
  std::string name;  // "sequence" for explicit ids, else the Look's trimmed name
};

// The blocks to assemble: `node_ids` when not empty (name "sequence"), else the Look that `look`
// names (looks_graph::find_look). Stream errors: no such Look (with the first eight named Looks
// as a hint), or neither ids nor a Look given.
[[nodiscard]] std::expected<Assembly, AppError> resolve_assembly(
    const looks_graph::GraphView& graph, std::optional<std::string_view> look,
    std::vector<std::string> node_ids);

// Measures one file (the caller's probe carries its cancel token).
using Probe = std::function<video::VideoMeta(const std::filesystem::path&)>;

// Every requested id in order, each on its own: caption and audio blocks by the asset's
// extension, footage by the kind "video"; the probe runs once per footage block and once for the
// scratch track. Never fails. Blocks while probes run and a caption file is read.
CutIntake sources_from_nodes(const std::filesystem::path& assets_dir,
                             const std::vector<looks_graph::Node>& nodes,
                             const std::vector<std::string>& node_ids, const Probe& probe);

}  // namespace zorv::cut
