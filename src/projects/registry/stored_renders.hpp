#pragma once
// Rendered images stored into a project's Assets: under a name no other output holds, and handed
// to the background tagging the application installs.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::registry {

// The extension of an engine's output file name without its dot; "png" when it has none or it
// is not UTF-8.
std::string render_extension(const std::string& file_name);

// Stores `bytes` under `base` + "." + `ext`, or the first free `base` + "-<n>." + `ext` (n from
// 2, at most 1000 names), so that calls finishing in the same second never replace each other's
// outputs. Answers the stored name; when every name is taken, Client 409 "No free asset name for
// <base>.<ext> in this project." and nothing stays staged. The store's own errors pass through.
std::string save_asset_without_replacing(std::string_view project_id, const std::string& base,
                                         const std::string& ext,
                                         std::span<const std::uint8_t> bytes);

// The background tagging of a stored render (the application installs tag_and_learn); none
// installed tags nothing. Set at start-up or between tests; any thread.
using RenderTagger =
    std::function<void(std::string project_id, std::string file_name, std::uint64_t generation)>;
void set_render_tagger(RenderTagger tagger);
// True when a tagger is set.
bool render_tagger_installed();

// Starts the tagging of `name` through the installed tagger; a tagger that throws is logged under
// `log_target` and the call returns normally.
void tag_stored_render(const std::string& project_id, const std::string& name,
                       std::uint64_t generation, std::string_view log_target);

}  // namespace zorv::registry
