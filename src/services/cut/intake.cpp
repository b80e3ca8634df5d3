/*
 * Works out which canvas blocks make up a cut and gathers their files. resolve_assembly yields an
 * ordered list of block ids, from an explicit list or from a Look, and sources_from_nodes walks
 * such a list, sorting each block into footage, the scratch track, the caption file, a skip or a
 * refusal. Refusals collect instead of stopping the walk, so the caller sees every problem at once
 * and has to check them before using the sources. Media facts come from the probe passed in, while
 * caption text is read here.
 */
#include "cut/intake.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::cut {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHintLooks = 8;

AppError stream_error(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

// Any ".." counts, even inside a name, so "take..2.mov" is refused too.
bool path_shaped(std::string_view asset) {
  return asset.find('/') != std::string_view::npos || asset.find('\\') != std::string_view::npos ||
         asset.find("..") != std::string_view::npos;
}

// The refusal of an asset name that is no file of the Assets folder, or nothing.
std::optional<std::string> asset_refusal(const fs::path& assets_dir, const std::string& id,
                                         const std::string& asset) {
  // Must come before the path is joined: an absolute name would replace the Assets folder in the
  // join, and ".." could lead out of it. An empty name passes here but fails below, since the
  // folder itself is no regular file.
  if (path_shaped(asset))
    return fmt::format("{} (\"{}\" is path-shaped, not an asset name)", id, asset);
  std::error_code ec;
  // The error code overload reports a failed lookup as "not a regular file" instead of throwing,
  // so such a name is refused like a missing one.
  if (!fs::is_regular_file(assets_dir / asset, ec))
    return fmt::format("{} (\"{}\" is not in this file's Assets)", id, asset);
  return std::nullopt;
}

// The caption file's whole text, or why it cannot be read. Nothing of a file over the limit is
// read.
std::expected<std::string, std::string> read_caption(const fs::path& file) {
  std::error_code ec;
  // The size is taken before opening, so an oversized file costs no memory.
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxCaptionBytes) return std::unexpected(std::string("the file is larger than 16 MiB"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the file could not be read to its end"));
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string("the file is not valid UTF-8 text"));
  return text;
}

// The first node with the id wins. The pointer refers into `nodes` and is valid as long as that
// vector is unchanged.
const looks_graph::Node* find(const std::vector<looks_graph::Node>& nodes, std::string_view id) {
  for (const auto& node : nodes)
    if (node.id == id) return &node;
  return nullptr;
}

}  // namespace

// The ordered type keeps the members in the order written here.
nlohmann::ordered_json to_json(const SkippedBlock& skipped) {
  return nlohmann::ordered_json{{"nodeId", skipped.node_id}, {"kind", skipped.kind}, {"reason", skipped.reason}};
}

std::expected<Assembly, AppError> resolve_assembly(const looks_graph::GraphView& graph,
                                                   std::optional<std::string_view> look,
                                                   std::vector<std::string> node_ids) {
  // A list of ids takes precedence: `look` is then not examined at all, and the ids are passed on
  // in the given order, without a check that they exist.
  if (!node_ids.empty()) return Assembly{std::move(node_ids), "sequence"};
  const std::string_view key = look ? text::trim(*look) : std::string_view();
  // A missing Look and one of white space alone end in the same refusal.
  if (key.empty()) {
    return std::unexpected(stream_error(
        "Render a cut from a Look (lookId) or an ordered list of video blocks (nodeIds)."));
  }
  if (const looks_graph::Look* found = looks_graph::find_look(graph, key)) {
    return Assembly{found->node_ids, found->name ? std::string(text::trim(*found->name)) : std::string()};
  }
  std::string names;
  std::size_t listed = 0;
  for (const auto& l : graph.selections) {
    if (!l.name) continue;
    // Tested before the name is added, so at most eight names appear. Looks without a name are
    // passed over and do not use up a place.
    if (listed == kHintLooks) break;
    if (listed++ > 0) names += ", ";
    names += *l.name;
  }
  const std::string hint = listed > 0 ? fmt::format(" Looks here: {}.", names) : " This file has no Looks yet.";
  return std::unexpected(stream_error(fmt::format("No Look called \"{}\" on this canvas.{}", key, hint)));
}

// Sources keep the order of `node_ids`, and a video id listed twice produces two sources, so a
// block can recur in a cut. The file type is tested before the block's kind, which means a caption
// or audio file is accepted from a block of any kind.
CutIntake sources_from_nodes(const fs::path& assets_dir, const std::vector<looks_graph::Node>& nodes,
                             const std::vector<std::string>& node_ids, const Probe& probe) {
  CutIntake intake;
  for (const std::string& id : node_ids) {
    const looks_graph::Node* node = find(nodes, id);
    if (!node) {
      intake.refusals.push_back(fmt::format("{} (no block with that id is on this canvas)", id));
      continue;
    }
    const std::optional<std::string>& asset = node->data.asset;
    if (asset && video::is_caption_path(*asset)) {
      // Checked before the test for an extra file, so a second caption that is missing from the
      // folder is a refusal, not a skip.
      if (auto refusal = asset_refusal(assets_dir, id, *asset)) {
        intake.refusals.push_back(std::move(*refusal));
        continue;
      }
      if (intake.caption) {
        intake.extra_captions.push_back(*asset);
        intake.skipped.push_back({id, node->kind,
                                  fmt::format("this Look already has a caption file; extra captions ({}) "
                                              "are not burned.",
                                              *asset)});
        continue;
      }
      auto text = read_caption(assets_dir / *asset);
      // `caption` stays unset after a failed read, so the next readable caption file in the list
      // takes the place. The refusal remains recorded all the same.
      if (!text) {
        intake.refusals.push_back(fmt::format("{} (couldn't read \"{}\": {})", id, *asset, text.error()));
        continue;
      }
      intake.caption = CaptionSource{id, *asset, std::move(*text)};
      continue;
    }
    if (asset && video::is_audio_path(*asset)) {
      if (auto refusal = asset_refusal(assets_dir, id, *asset)) {
        intake.refusals.push_back(std::move(*refusal));
        continue;
      }
      if (intake.scratch) {
        intake.extra_audio.push_back(*asset);
        intake.skipped.push_back(
            {id, node->kind,
             fmt::format("this Look already has a scratch track; extra audio ({}) is not mixed.", *asset)});
        continue;
      }
      const fs::path path = assets_dir / *asset;
      // A probe without a duration is not refused at this point; the absent value is passed on,
      // and plan_audio turns it into its own message.
      intake.scratch = ScratchSource{probe(path).duration_s, id, *asset, path};
      continue;
    }
    if (node->kind != "video") {
      intake.skipped.push_back(
          {id, node->kind,
           fmt::format("a \"{}\" block is not footage, so it has no in or out point to cut with.", node->kind)});
      continue;
    }
    if (!asset) {
      intake.skipped.push_back({id, node->kind, "this video block has no source file yet."});
      continue;
    }
    if (auto refusal = asset_refusal(assets_dir, id, *asset)) {
      intake.refusals.push_back(std::move(*refusal));
      continue;
    }
    const fs::path path = assets_dir / *asset;
    const video::VideoMeta meta = probe(path);
    // The in and out points are copied as the block stores them, without comparison with the
    // measured duration beside them.
    intake.sources.push_back(CutSource{.node_id = id,
                                       .asset = *asset,
                                       .path = path,
                                       .in_s = node->data.in_s,
                                       .out_s = node->data.out_s,
                                       .duration_s = meta.duration_s,
                                       .fps = meta.fps,
                                       .width = meta.width,
                                       .height = meta.height,
                                       .has_audio = meta.has_audio});
  }
  return intake;
}

}  // namespace zorv::cut
