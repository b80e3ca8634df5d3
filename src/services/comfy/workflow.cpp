/*
 * Produces the node graph that a render submits, either from scratch or by filling in a copy of a
 * template. build_workflow writes a fixed graph from settled values; builtin_fallback_workflow
 * settles them from the settings and options and then calls it. The template functions reach nodes
 * through inputs_of and so pass over anything without an "inputs" object. prepare_template_sized
 * works on a copy, while substitute_reference changes the graph it is given.
 */
#include "comfy/workflow.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::comfy {

using nlohmann::json;

namespace {

std::uint32_t batch_size(std::uint32_t batch) { return std::clamp<std::uint32_t>(batch, 1, 4); }

// A reference to another node's output, counted from 0: link("4", 1) gives ["4", 1], the second
// output of node "4".
json link(std::string_view node, unsigned output) { return json::array({node, output}); }

json node(std::string_view class_type, json inputs) {
  return json{{"class_type", class_type}, {"inputs", std::move(inputs)}};
}

// Each occurrence is replaced once: a replacement that itself holds `from` is not rescanned.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size() + to.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = s.find(from, done)) {
    out.append(s, done, at - done).append(to);
    done = at + from.size();
  }
  out.append(s, done);
  s = std::move(out);
}

// A substring match lets variants count as well: "EmptyLatentImage" and "EmptySD3LatentImage" both
// pass.
bool is_latent(const json& n) {
  const auto it = n.find("class_type");
  return it != n.end() && it->is_string() &&
         it->get_ref<const std::string&>().find("LatentImage") != std::string::npos;
}

// The "inputs" object of a node, or nullptr for anything else.
template <class Json>
Json* inputs_of(Json& n) {
  if (!n.is_object()) return nullptr;
  const auto it = n.find("inputs");
  return it != n.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

json build_workflow(std::string_view checkpoint, std::string_view prompt,
                    std::string_view negative, std::uint32_t width, std::uint32_t height,
                    std::uint64_t seed, const RenderOpts& opts) {
  // A NaN or infinite cfg is written as null below, because JSON has no number for either.
  const double cfg = static_cast<double>(opts.cfg);
  // Checkpoint "4" feeds the two text nodes "6" and "7"; these and the empty latent "5" go into
  // sampler "3", whose samples pass through decoder "8" to "9", which saves them. Links name nodes
  // by these keys, so renumbering a node means changing each link to it.
  json g = json::object();
  g["3"] = node("KSampler", {{"model", link("4", 0)},
                             {"positive", link("6", 0)},
                             {"negative", link("7", 0)},
                             {"latent_image", link("5", 0)},
                             {"seed", seed},
                             {"steps", opts.steps},
                             {"cfg", std::isfinite(cfg) ? json(cfg) : json(nullptr)},
                             {"sampler_name", opts.sampler},
                             {"scheduler", opts.scheduler},
                             {"denoise", 1u}});
  g["4"] = node("CheckpointLoaderSimple", {{"ckpt_name", checkpoint}});
  g["5"] = node("EmptyLatentImage",
                {{"width", width}, {"height", height}, {"batch_size", batch_size(opts.batch)}});
  g["6"] = node("CLIPTextEncode", {{"clip", link("4", 1)}, {"text", prompt}});
  g["7"] = node("CLIPTextEncode", {{"clip", link("4", 1)}, {"text", negative}});
  g["8"] = node("VAEDecode", {{"samples", link("3", 0)}, {"vae", link("4", 2)}});
  g["9"] = node("SaveImage", {{"images", link("8", 0)}, {"filename_prefix", kFilenamePrefix}});
  return g;
}

ImageSize dims(std::optional<std::string_view> aspect) {
  struct Entry {
    std::string_view name;
    ImageSize size;
  };
  static constexpr std::array<Entry, 8> kTable = {{
      {"16:9", {1344, 768}},
      {"9:16", {768, 1344}},
      {"4:5", {832, 1024}},
      {"5:4", {1024, 832}},
      {"3:4", {896, 1152}},
      {"4:3", {1152, 896}},
      {"2:3", {832, 1216}},
      {"3:2", {1216, 832}},
  }};
  // The name must match whole after trimming: " 16:9 " gives 1344x768, while "21:9" or no aspect
  // gives 1024x1024.
  if (aspect) {
    const std::string_view name = text::trim(*aspect);
    for (const Entry& e : kTable)
      if (e.name == name) return e.size;
  }
  return {1024, 1024};
}

std::uint64_t rand_seed() {
  using namespace std::chrono;
  const nanoseconds since_epoch = zorv::clock().now_utc().time_since_epoch();
  // A clock before the epoch would give a negative count, which the unsigned casts below would
  // wrap, so a fixed seed is used.
  if (since_epoch < nanoseconds::zero()) return 42;
  const auto secs = duration_cast<seconds>(since_epoch);
  // Rebuilds the nanoseconds since the epoch: 1.5 s gives 1 * 1'000'000'000 + 500'000'000 =
  // 1'500'000'000. Two calls at the same clock reading give the same seed.
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000u +
         static_cast<std::uint64_t>((since_epoch - secs).count());
}

json prepare_template_sized(const json& workflow, std::string_view prompt,
                            std::string_view negative, std::optional<std::uint64_t> seed,
                            std::optional<ImageSize> size, std::optional<std::uint32_t> batch) {
  json out = workflow;
  // Chosen once before the walk, so that all seed inputs of the graph get the same value.
  const std::uint64_t chosen_seed = seed ? *seed : rand_seed();
  if (!out.is_object()) return out;
  for (auto& [id, n] : out.items()) {
    json* inputs = inputs_of(n);
    if (!inputs) continue;
    if (is_latent(n)) {
      if (size) {
        // Only keys the node already has are overwritten; none is added, so a latent node without
        // a width stays without one.
        if (auto w = inputs->find("width"); w != inputs->end()) *w = size->width;
        if (auto h = inputs->find("height"); h != inputs->end()) *h = size->height;
      }
      if (batch)
        if (auto b = inputs->find("batch_size"); b != inputs->end()) *b = batch_size(*batch);
    }
    for (auto& [key, value] : inputs->items()) {
      if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        if (s.find(kPromptSlot) == std::string::npos && s.find(kNegativeSlot) == std::string::npos)
          continue;
        replace_all(s, kPromptSlot, prompt);
        replace_all(s, kNegativeSlot, negative);
      } else if (value.is_number() && (key == "seed" || key == "noise_seed")) {
        // A seed wired from another node is an array rather than a number, and keeps its link.
        value = chosen_seed;
      }
    }
  }
  return out;
}

bool template_supports_batch(const json& workflow) {
  if (!workflow.is_object()) return false;
  return std::any_of(workflow.begin(), workflow.end(), [](const json& n) {
    const json* inputs = inputs_of(n);
    // The same conditions under which prepare_template_sized writes a batch size; the two have to
    // change together.
    return inputs && is_latent(n) && inputs->contains("batch_size");
  });
}

bool template_wants_reference(const json& workflow) {
  if (!workflow.is_object()) return false;
  return std::any_of(workflow.begin(), workflow.end(), [](const json& n) {
    const json* inputs = inputs_of(n);
    return inputs && std::any_of(inputs->begin(), inputs->end(), [](const json& v) {
             return v.is_string() && v.get_ref<const std::string&>() == kReferenceSlot;
           });
  });
}

void substitute_reference(json& workflow, std::string_view image_name) {
  if (!workflow.is_object()) return;
  for (json& n : workflow) {
    json* inputs = inputs_of(n);
    if (!inputs) continue;
    // replace_all returns early when the slot does not occur, so other texts stay as they are.
    for (json& v : *inputs)
      if (v.is_string()) replace_all(v.get_ref<std::string&>(), kReferenceSlot, image_name);
  }
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  return text::outside_error_text(text, {.max = max_chars});
}

json builtin_fallback_workflow(std::string_view prompt, std::string_view negative,
                               const RenderOpts& opts, const ProgressCallback& progress) {
  auto settings = workspace::get_settings();
  // The conditional yields a temporary optional, which this reference keeps alive to the end of
  // the function. Settings that could not be had look the same as no stored checkpoint.
  const std::optional<std::string>& stored =
      settings ? settings->comfyui_checkpoint : std::optional<std::string>();
  // Trimming only decides whether the name is blank; a name that is not goes on exactly as stored.
  const std::string checkpoint = stored && !text::trim(*stored).empty()
                                     ? *stored
                                     : std::string(kDefaultCheckpoint);
  if (progress)
    progress(RenderProgress::make(
        "queued", "No workflow set \u2014 using the built-in workflow with " + checkpoint));
  // One side alone is ignored: width 800 without a height and aspect "9:16" gives 768x1344.
  const ImageSize size = opts.width && opts.height ? ImageSize{*opts.width, *opts.height}
                                                   : dims(opts.aspect);
  const std::uint64_t seed = opts.seed ? *opts.seed : rand_seed();
  return build_workflow(checkpoint, prompt, negative, size.width, size.height, seed, opts);
}

}  // namespace zorv::comfy
