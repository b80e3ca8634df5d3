#pragma once
// zorv::explore packs: discovery sample packs. A pack id and a label make a new collection
// ("<label> pack") and eight solid-colour 24-bit BMP samples drawn from the pack's palette into
// "packs/<pack id>/" of the explore root, each an item of that collection with the colour values
// color_embed would measure; samples already in the vault are passed over. One commit per call.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "explore_vault/import.hpp"

namespace zorv::explore {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
using Palette = std::array<Rgb, 8>;

// The palette of a pack id: "ph-interior", "ph-fashion" and "ph-product" have their own (compared
// byte for byte), every other id the default one.
const Palette& palette_for(std::string_view pack_id);

// The height of sample k (1..8): (0.85 + (k - 1) x 0.04) x 480 in 32-bit floats, truncated.
std::uint32_t sample_height(std::uint32_t k);

// A 480 x height BMP of one colour: 14-byte file header, 40-byte information header, 2,835
// pixels per metre, rows bottom-up of blue, green, red, no padding.
std::string draw_sample_bmp(Rgb colour, std::uint32_t height);

// The colour values of a solid image of `colour`, as color_embed measures them.
ColorEmbedding solid_embedding(Rgb colour);

// Installs the pack: the safe-segment error for a pack id that is no safe path segment (before
// any lock); the frame's errors; Io when the folder or a sample cannot be written (nothing
// committed, samples written so far stay); the commit's error. `skipped` is always 0.
[[nodiscard]] std::expected<ExploreImportResult, AppError> install_discovery_pack(std::string_view pack_id,
                                                                                  std::string_view label);

}  // namespace zorv::explore
