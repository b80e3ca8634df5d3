#include "carousel_templates/render_fonts.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "carousel/carousel_fonts.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/text.hpp"

namespace zorv::carousel_templates {
namespace {

enum class Style { Normal, Italic, Oblique };

// An oblique face is neither upright nor italic, whatever else its flags say: the pack's font
// check reads faces the same way.
Style style_of(const fontfaces::Face& face) {
  if (face.oblique) return Style::Oblique;
  return face.italic ? Style::Italic : Style::Normal;
}

// Only the exact lower-case word asks for italic; "Italic" and "oblique" ask for the upright face.
Style requested_style(const Pass& pass) {
  return pass.font_style == "italic" ? Style::Italic : Style::Normal;
}

constexpr std::uint16_t kNormalWidth = 5;

std::uint16_t width_of(const fontfaces::Face& face) {
  return face.width >= 1 && face.width <= 9 ? face.width : kNormalWidth;
}

// Family names compare as CSS compares them: ASCII letters without regard to case.
bool same_family(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_family(const fontfaces::Face& face, std::string_view family) {
  return std::any_of(face.families.begin(), face.families.end(),
                     [&](const std::string& name) { return same_family(name, family); });
}

// The weight CSS picks among `available` for `desired`: the exact weight; from 400 to 500 the
// heavier weights up to 500, then the lighter ones from the nearest down, then those above 500
// from the nearest up; below 400 the lighter ones first, above 500 the heavier ones first.
std::uint16_t pick_weight(const std::vector<std::uint16_t>& available, std::uint16_t desired) {
  std::optional<std::uint16_t> lighter, heavier, heavier_to_500;
  for (std::uint16_t w : available) {
    if (w == desired) return w;
    if (w < desired) {
      if (!lighter || w > *lighter) lighter = w;
    } else {
      if (!heavier || w < *heavier) heavier = w;
      if (w <= 500 && (!heavier_to_500 || w < *heavier_to_500)) heavier_to_500 = w;
    }
  }
  if (desired >= 400 && desired <= 500) {
    if (heavier_to_500) return *heavier_to_500;
    if (lighter) return *lighter;
    return *heavier;
  }
  if (desired < 400) return lighter ? *lighter : *heavier;
  return heavier ? *heavier : *lighter;
}

// The face CSS font matching picks for the pass at the normal width: the family's faces, narrowed
// to the nearest width, then the best style, then the best weight; among faces still equal the
// first in the database's order. Its index in `fonts.faces`, or nothing when no face has the
// family.
std::optional<std::size_t> best_match(const RenderFonts& fonts, const Pass& pass) {
  std::vector<const fontfaces::Face*> family;
  for (const fontfaces::Face& face : fonts.faces) {
    if (has_family(face, pass.font_family)) family.push_back(&face);
  }
  if (family.empty()) return std::nullopt;

  // Normal width: that width, else the nearest narrower one, else the nearest wider one.
  std::optional<std::uint16_t> narrower, wider;
  bool normal = false;
  for (const fontfaces::Face* face : family) {
    const std::uint16_t w = width_of(*face);
    if (w == kNormalWidth) normal = true;
    if (w < kNormalWidth && (!narrower || w > *narrower)) narrower = w;
    if (w > kNormalWidth && (!wider || w < *wider)) wider = w;
  }
  const std::uint16_t width = normal ? kNormalWidth : narrower ? *narrower : *wider;
  std::erase_if(family, [&](const fontfaces::Face* face) { return width_of(*face) != width; });

  const Style asked = requested_style(pass);
  const Style order[3] = {asked, Style::Oblique,
                          asked == Style::Italic ? Style::Normal : Style::Italic};
  for (Style style : order) {
    if (std::none_of(family.begin(), family.end(),
                     [&](const fontfaces::Face* face) { return style_of(*face) == style; })) {
      continue;
    }
    std::erase_if(family, [&](const fontfaces::Face* face) { return style_of(*face) != style; });
    break;
  }

  std::vector<std::uint16_t> weights;
  weights.reserve(family.size());
  for (const fontfaces::Face* face : family) weights.push_back(face->weight);
  const std::uint16_t weight = pick_weight(weights, pass.font_weight);
  const fontfaces::Face* face = *std::find_if(
      family.begin(), family.end(), [&](const fontfaces::Face* f) { return f->weight == weight; });
  return static_cast<std::size_t>(face - fonts.faces.data());
}

// Render font sets already built, by the checksums of their files in database order, most recent
// first. Building one writes its files out for fontconfig to scan; every render of a pack asks
// for the same set again. Faces and database follow from the bytes alone, so an entry holds for
// as long as its checksums match; the few most recent are kept. One set is built once at a time:
// a render that asks for a set another thread is building (the start-up warm-up, most often)
// waits for that build instead of scanning the same files a second time.
class BuiltFonts {
 public:
  static BuiltFonts& instance() {
    static BuiltFonts cache;
    return cache;
  }
  // The kept set of `key`, waiting while another thread builds it; nullptr when none is kept,
  // and then the caller builds it and must call keep() or abandon() with the same key.
  RenderFontsHandle find_or_claim(const std::string& key) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      const auto it =
          std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
      if (it != entries_.end()) {
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
      }
      if (std::find(building_.begin(), building_.end(), key) == building_.end()) {
        building_.push_back(key);
        return nullptr;
      }
      built_.wait(hold);
    }
  }
  void keep(const std::string& key, RenderFontsHandle fonts) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
      entries_.emplace_front(key, std::move(fonts));
      if (entries_.size() > kKept) entries_.pop_back();
      std::erase(building_, key);
    }
    built_.notify_all();
  }
  // A claimed build that failed: a waiting render builds the set itself and meets the failure.
  void abandon(const std::string& key) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      std::erase(building_, key);
    }
    built_.notify_all();
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::condition_variable built_;
  std::list<std::pair<std::string, RenderFontsHandle>> entries_;
  std::vector<std::string> building_;  // keys claimed by a build under way
};

// Abandons a claimed build unless it was kept.
class Claim {
 public:
  explicit Claim(const std::string& key) : key_(key) {}
  ~Claim() {
    if (!kept_) BuiltFonts::instance().abandon(key_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  void keep(RenderFontsHandle fonts) {
    BuiltFonts::instance().keep(key_, std::move(fonts));
    kept_ = true;
  }

 private:
  const std::string& key_;
  bool kept_ = false;
};

}  // namespace

std::expected<WorkingFonts, AppError> project_fonts(const std::filesystem::path& pack_dir,
                                                    const Manifest& manifest,
                                                    std::optional<std::string_view> project) {
  WorkingFonts out{manifest, nullptr};
  // The pack's files are read, hashed and checked once; the one database is built at the end,
  // of them and of the project's files (fontconfig takes no faces into a finished configuration).
  auto pack = verified_fonts(pack_dir, manifest.fonts);
  if (!pack) return std::unexpected(std::move(pack.error()));
  auto render = std::make_shared<RenderFonts>();
  std::vector<std::size_t> file_of;  // beside render->faces: the face's file in `files`
  for (std::size_t i = 0; i < pack->faces.size(); ++i) {
    std::move(pack->faces[i].begin(), pack->faces[i].end(), std::back_inserter(render->faces));
    file_of.resize(render->faces.size(), i);
  }
  std::vector<std::vector<std::uint8_t>> files = std::move(pack->files);
  // The checksums of the files in database order, each checked against its bytes on reading.
  std::string key;
  for (const Font& font : manifest.fonts) key.append(font.sha256).push_back(' ');
  if (project) {
    std::vector<std::string> added_paths;
    try {
      const std::filesystem::path dir = carousel_fonts::project_path(*project);
      for (const carousel_fonts::ProjectFont& font : carousel_fonts::list_at(dir)) {
        const bool listed =
            std::any_of(out.manifest.fonts.begin(), out.manifest.fonts.end(), [&](const Font& f) {
              return f.family == font.family && f.weight == font.weight && f.italic == font.italic;
            });
        if (listed) continue;
        // Every face of a file is listed on its own; the file's faces join the database once.
        if (std::find(added_paths.begin(), added_paths.end(), font.path) == added_paths.end()) {
          std::vector<std::uint8_t> bytes = carousel_fonts::read(*project, font);
          std::vector<fontfaces::Face> faces = fontfaces::faces(bytes);
          std::move(faces.begin(), faces.end(), std::back_inserter(render->faces));
          file_of.resize(render->faces.size(), files.size());
          files.push_back(std::move(bytes));
          added_paths.push_back(font.path);
          key.append(font.sha256).push_back(' ');
        }
        out.manifest.fonts.push_back(
            Font{font.family, "project-font/" + font.path, font.sha256, font.weight, font.italic});
      }
    } catch (AppError& e) {
      return std::unexpected(std::move(e));
    }
  }
  if (RenderFontsHandle built = BuiltFonts::instance().find_or_claim(key)) {
    out.fonts = std::move(built);
    return out;
  }
  Claim claim(key);
  render->db = fontdb::fontdb_exact(files).db;
  std::vector<fontoutlines::FileHandle> outline_files;
  outline_files.reserve(files.size());
  for (std::vector<std::uint8_t>& bytes : files) outline_files.push_back(fontoutlines::open(std::move(bytes)));
  for (std::size_t file : file_of) render->outlines.push_back(outline_files[file]);
  out.fonts = std::move(render);
  claim.keep(out.fonts);
  return out;
}

SvgOptions options(const RenderFonts& fonts) { return SvgOptions{fonts.db}; }

std::expected<void, AppError> check_glyphs(const RenderFonts& fonts, const Pass& pass,
                                           std::string_view text) {
  const auto match = best_match(fonts, pass);
  if (!match) return std::unexpected(invalid("Missing exact font family: " + pass.font_family));
  // The faces are the database's own, so a match always has its record; kept as the guard of
  // the lookup.
  if (*match >= fonts.faces.size()) return std::unexpected(invalid("Missing imported font face."));
  const fontfaces::Face* face = &fonts.faces[*match];
  if (face->weight != pass.font_weight || style_of(*face) != requested_style(pass)) {
    return std::unexpected(invalid("Missing exact font style/weight: " + pass.font_family));
  }
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = text::next_code_point(text, at);
    if (text::is_white_space(c)) continue;
    if (!face->glyph(c)) {
      return std::unexpected(invalid("Font " + pass.font_family + " lacks a requested glyph in slot " +
                                     pass.id + "."));
    }
  }
  return {};
}

std::expected<float, AppError> text_advance(const RenderFonts& fonts, const Pass& pass,
                                            std::string_view text) {
  const auto match = best_match(fonts, pass);
  if (!match) return std::unexpected(invalid("Missing curve font."));
  const fontfaces::Face& face = fonts.faces[*match];
  // No em size or no horizontal metrics: the face cannot be measured at all.
  if (face.units_per_em == 0 || face.advances.empty()) {
    return std::unexpected(invalid("Cannot measure curved text."));
  }
  std::uint64_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto glyph = face.glyph(text::next_code_point(text, at));
    if (!glyph) continue;
    if (const auto advance = face.advance(*glyph)) units += *advance;
  }
  return static_cast<float>(units) * pass.font_size / static_cast<float>(face.units_per_em);
}

std::optional<GlyphOutline> glyph_outline(const RenderFonts& fonts, const Pass& pass, char32_t code_point) {
  const auto match = best_match(fonts, pass);
  if (!match || *match >= fonts.outlines.size() || !fonts.outlines[*match]) return std::nullopt;
  const fontfaces::Face& face = fonts.faces[*match];
  if (face.weight != pass.font_weight || style_of(face) != requested_style(pass) || face.units_per_em == 0) {
    return std::nullopt;
  }
  const auto glyph = face.glyph(code_point);
  if (!glyph) return std::nullopt;
  const fontoutlines::Outline* outline = fontoutlines::outline(*fonts.outlines[*match], face.index, *glyph);
  if (!outline) return std::nullopt;
  return GlyphOutline{outline, pass.font_size / static_cast<float>(face.units_per_em)};
}

}  // namespace zorv::carousel_templates
