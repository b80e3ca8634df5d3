#pragma once
// zorv::fontinfo: what the agent may know of a font family without any network lookup: whether
// the program carries it (the bundled families, Inter with its regular face embedded), whether
// this machine has it installed (fontconfig), its styles, and the vertical metrics of the carried
// face (FreeType). FreeType and fontconfig are loaded on first use (platform::SharedLibrary);
// without them the answers are those of a platform failure: no installed faces, no metrics.
//
// Nothing fails: an unknown family, an empty name or a missing library gives a record with fewer
// facts. No state is shared between calls; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::fontinfo {

struct StyleEntry {
  std::string style;           // "normal", "italic" or "oblique"
  std::uint16_t weight = 400;  // 1..1000
  auto operator<=>(const StyleEntry&) const = default;
};

struct FaceMetrics {
  std::uint16_t units_per_em = 0;
  std::int16_t ascender = 0;
  std::int16_t descender = 0;
  std::optional<std::int16_t> x_height;
  std::optional<std::int16_t> cap_height;
  bool operator==(const FaceMetrics&) const = default;
};

struct BundledFamily {
  std::string name;
  std::vector<StyleEntry> styles;
  std::optional<std::span<const std::uint8_t>> data;  // font file bytes inside the program
};

struct FamilyInfo {
  std::string family;
  bool available = false;
  std::string source;  // "bundled", "system", "bundled+system" or "none"
  std::vector<StyleEntry> styles;
  std::optional<std::string> note;
  std::optional<FaceMetrics> metrics;
  // Keys sorted; "metrics" and "note" only when present.
  nlohmann::json to_json() const;
};

// The machine's installed fonts. Both operations answer an empty list when the platform fails.
class FontEnumerator {
 public:
  virtual ~FontEnumerator() = default;
  virtual std::vector<std::string> families() const = 0;
  // The faces of the family, in the platform's order.
  virtual std::vector<StyleEntry> styles_of(std::string_view family) const = 0;
};

// Over fontconfig: one configuration loaded (FONTCONFIG_FILE and the usual search) on first use
// by this object and released with it. The family name is matched as a literal family, never
// read as pattern syntax. Use from one thread at a time.
class SystemFonts final : public FontEnumerator {
 public:
  SystemFonts();
  ~SystemFonts() override;
  SystemFonts(const SystemFonts&) = delete;
  SystemFonts& operator=(const SystemFonts&) = delete;
  std::vector<std::string> families() const override;
  std::vector<StyleEntry> styles_of(std::string_view family) const override;

 private:
  void* config() const;
  mutable void* config_ = nullptr;
  mutable bool tried_ = false;
};

// The installed fonts of the process's shared font database (fontdb::shared_fontdb): its system
// fonts without the faces it carries, so the same answers as a SystemFonts made at the same
// time, from the one configuration that rendering loads anyway. Fonts installed after the
// database was made are not seen. Any thread, several at once.
const FontEnumerator& process_fonts();

// The style of a fontconfig slant, and its weight on the 1..1000 scale (through
// FcWeightToOpenType, rounded half away from zero, clamped).
std::string style_of_slant(int slant);
std::uint16_t clamp_weight(double open_type_weight);

std::vector<BundledFamily> bundled_families();
// The metrics of the first face of the bytes, or nothing when they do not parse as a font (or
// FreeType is missing).
std::optional<FaceMetrics> face_metrics(std::span<const std::uint8_t> bytes);
FamilyInfo family_info_one(std::string_view name, const FontEnumerator& system);
std::vector<FamilyInfo> family_info(const std::vector<std::string>& names, const FontEnumerator& system);
std::vector<FamilyInfo> bundled_family_info();

}  // namespace zorv::fontinfo
