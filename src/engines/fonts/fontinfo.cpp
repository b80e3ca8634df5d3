/*
 * Builds a record of what is known about a font family by joining a fixed table of bundled
 * families with the faces a FontEnumerator reports as installed. A name is matched against the
 * table first, then looked up on the machine, and the two style lists are merged; metrics come
 * from embedded bytes read through FreeType. Both enumerators run the same query helpers over
 * fontconfig and differ in which configuration they hold and whether faces added by the program
 * count. When fontconfig cannot be loaded its table is null, and the callers turn that into empty
 * lists.
 */
#include "fonts/fontinfo.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include <fontconfig/fontconfig.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "fonts/fontdb.hpp"
#include "fonts/internal/freetype_api.hpp"
#include "platform/shared_library.hpp"

// The carried Inter face, placed by the generated .incbin unit (cmake/embed_incbin.cmake).
extern "C" const char zorv_inter_regular_begin[];
extern "C" const char zorv_inter_regular_end[];

namespace zorv::fontinfo {

namespace {

using Json = nlohmann::json;

constexpr const char* kFontconfigLibrary = "libfontconfig.so.1";
constexpr std::string_view kWoff2Note =
    "bundled as woff2 \u2014 metrics are not parsed for woff2 faces in-process.";

// The headers give the exact types; the addresses come from the loaded libraries.
struct FontconfigApi {
  decltype(&::FcInitLoadConfigAndFonts) load_config = nullptr;
  decltype(&::FcConfigDestroy) config_destroy = nullptr;
  decltype(&::FcPatternCreate) pattern_create = nullptr;
  decltype(&::FcPatternDestroy) pattern_destroy = nullptr;
  decltype(&::FcPatternAddString) pattern_add_string = nullptr;
  decltype(&::FcPatternGetString) pattern_get_string = nullptr;
  decltype(&::FcPatternGetInteger) pattern_get_integer = nullptr;
  decltype(&::FcPatternGetDouble) pattern_get_double = nullptr;
  decltype(&::FcObjectSetBuild) object_set_build = nullptr;
  decltype(&::FcObjectSetDestroy) object_set_destroy = nullptr;
  decltype(&::FcFontList) font_list = nullptr;
  decltype(&::FcFontSetList) font_set_list = nullptr;
  decltype(&::FcConfigGetFonts) config_get_fonts = nullptr;
  decltype(&::FcFontSetDestroy) font_set_destroy = nullptr;
  // Fontconfig has its own weight scale, so its numbers must pass through this before they mean
  // anything to callers: its regular is 80 and its bold 200, against 400 and 700.
  decltype(&::FcWeightToOpenTypeDouble) weight_to_open_type = nullptr;
};

// Fills the table through the member addresses in names, on the first call for a given once flag.
// A reported failure is final: it is logged once and later calls return nullptr without trying
// again. The flag, ok and api must outlive every caller, which is why they are statics at the call
// site.
template <class Api, std::size_t N>
const Api* load_once(const char* soname, Api& api, std::once_flag& once, bool& ok,
                     const std::pair<const char*, void**> (&names)[N]) {
  std::call_once(once, [&] {
    platform::LibrarySymbol symbols[N];
    for (std::size_t i = 0; i < N; ++i) symbols[i] = {names[i].first, names[i].second};
    if (auto failed = platform::load_library(soname, symbols)) {
      log::logger("fonts")->warn("{}", *failed);
      return;
    }
    // Set only after the loader reports no failure, so a partly filled table is never handed out.
    // call_once makes this write visible to the other threads that pass it.
    ok = true;
  });
  return ok ? &api : nullptr;
}

const FontconfigApi* fontconfig() {
  static FontconfigApi api;
  static std::once_flag once;
  static bool ok = false;
  // Each entry pairs an exported name with the member that receives its address; a wrong pairing
  // would compile, because the cast drops the function type.
  const std::pair<const char*, void**> names[] = {
      {"FcInitLoadConfigAndFonts", reinterpret_cast<void**>(&api.load_config)},
      {"FcConfigDestroy", reinterpret_cast<void**>(&api.config_destroy)},
      {"FcPatternCreate", reinterpret_cast<void**>(&api.pattern_create)},
      {"FcPatternDestroy", reinterpret_cast<void**>(&api.pattern_destroy)},
      {"FcPatternAddString", reinterpret_cast<void**>(&api.pattern_add_string)},
      {"FcPatternGetString", reinterpret_cast<void**>(&api.pattern_get_string)},
      {"FcPatternGetInteger", reinterpret_cast<void**>(&api.pattern_get_integer)},
      {"FcPatternGetDouble", reinterpret_cast<void**>(&api.pattern_get_double)},
      {"FcObjectSetBuild", reinterpret_cast<void**>(&api.object_set_build)},
      {"FcObjectSetDestroy", reinterpret_cast<void**>(&api.object_set_destroy)},
      {"FcFontList", reinterpret_cast<void**>(&api.font_list)},
      {"FcFontSetList", reinterpret_cast<void**>(&api.font_set_list)},
      {"FcConfigGetFonts", reinterpret_cast<void**>(&api.config_get_fonts)},
      {"FcFontSetDestroy", reinterpret_cast<void**>(&api.font_set_destroy)},
      {"FcWeightToOpenTypeDouble", reinterpret_cast<void**>(&api.weight_to_open_type)},
  };
  return load_once(kFontconfigLibrary, api, once, ok, names);
}

// Where the fonts are listed from: all of a configuration's fonts, or only its system set (the
// installed fonts, without the faces a program added).
struct FontSource {
  FcConfig* config = nullptr;
  // True leaves out the configuration's application set.
  bool system_only = false;
};

// A font list of the source for `pattern` with the objects named; destroys what it made.
template <class Each>
void list_fonts(const FontconfigApi& fc, FontSource source, FcPattern* pattern, FcObjectSet* objects,
                Each each) {
  // Either argument may be null if fontconfig could not make it. Nothing is listed then, but the
  // one that does exist is still destroyed below.
  if (pattern && objects) {
    FcFontSet* set = nullptr;
    if (!source.system_only) {
      set = fc.font_list(source.config, pattern, objects);
    } else if (FcFontSet* system = fc.config_get_fonts(source.config, FcSetSystem)) {
      // FcFontSetList takes an array of sets, so the single pointer is passed by address with a
      // count of 1. The system set still belongs to the configuration and must not be destroyed;
      // only the new result set is.
      set = fc.font_set_list(source.config, &system, 1, pattern, objects);
    }
    if (set) {
      // The patterns and the strings in them belong to the set, so the callback has to copy
      // whatever it keeps.
      for (int i = 0; i < set->nfont; ++i) each(set->fonts[i]);
      fc.font_set_destroy(set);
    }
  }
  if (objects) fc.object_set_destroy(objects);
  if (pattern) fc.pattern_destroy(pattern);
}

// An empty pattern matches every font. Many faces share a family, so the names pass through a
// std::set, which drops duplicates and leaves the result sorted by bytes.
std::vector<std::string> families_in(const FontconfigApi& fc, FontSource source) {
  std::set<std::string> names;
  list_fonts(fc, source, fc.pattern_create(), fc.object_set_build(FC_FAMILY, nullptr), [&](FcPattern* p) {
    FcChar8* family = nullptr;
    // One font can carry several family names, for example in different languages; the index runs
    // until fontconfig has no more.
    for (int i = 0; fc.pattern_get_string(p, FC_FAMILY, i, &family) == FcResultMatch; ++i)
      names.insert(reinterpret_cast<const char*>(family));
  });
  return {names.begin(), names.end()};
}

std::vector<StyleEntry> styles_in(const FontconfigApi& fc, FontSource source, std::string_view family) {
  if (family.empty()) return {};
  // The name goes in as the value of the family element: FcNameParse would read ":" and "-" in
  // a model-given name as pattern syntax.
  FcPattern* pattern = fc.pattern_create();
  // A string_view need not end in a zero byte, which the C call needs.
  const std::string name(family);
  // On failure the pattern is destroyed here, since list_fonts, which would otherwise take it
  // over, is not reached. A null pattern goes on to list_fonts, which lists nothing and frees the
  // object set.
  if (pattern &&
      !fc.pattern_add_string(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()))) {
    fc.pattern_destroy(pattern);
    return {};
  }
  std::vector<StyleEntry> out;
  // With the file and face index in the object set every face is listed, not only distinct
  // slant and weight pairs.
  list_fonts(fc, source, pattern, fc.object_set_build(FC_SLANT, FC_WEIGHT, FC_FILE, FC_INDEX, nullptr),
             [&](FcPattern* p) {
               // Stays roman when the face states no slant, as the call writes only on a match.
               int slant = FC_SLANT_ROMAN;
               (void)fc.pattern_get_integer(p, FC_SLANT, 0, &slant);
               double weight = 0;
               // A variable face lists its weight as a range; its named instances carry the numbers.
               if (fc.pattern_get_double(p, FC_WEIGHT, 0, &weight) != FcResultMatch) return;
               // A listed weight of 200 is stored as 700. Fontconfig answers -1 for a weight
               // outside its scale, and the clamp turns that into 1.
               out.push_back(StyleEntry{.style = style_of_slant(slant),
                                        .weight = clamp_weight(fc.weight_to_open_type(weight))});
             });
  return out;
}

// The installed fonts as the shared font database holds them.
class ProcessFonts final : public FontEnumerator {
 public:
  std::vector<std::string> families() const override {
    const FontconfigApi* fc = fontconfig();
    return fc && config_ ? families_in(*fc, {config_, true}) : std::vector<std::string>{};
  }
  std::vector<StyleEntry> styles_of(std::string_view family) const override {
    const FontconfigApi* fc = fontconfig();
    return fc && config_ ? styles_in(*fc, {config_, true}, family) : std::vector<StyleEntry>{};
  }

 private:
  // Must stay declared before config_, which is initialised from it. The handle is held as long as
  // the borrowed configuration is used.
  const fontdb::FontDbHandle db_ = fontdb::shared_fontdb();
  // Borrowed from the database, so it is not destroyed here. It may be null, which both methods
  // check.
  FcConfig* const config_ = static_cast<FcConfig*>(fontdb::fc_config(*db_));
};

// The symbols mark the first byte and the one past the last, so their distance is the size. The
// view points into the program image and stays valid for the whole run.
std::span<const std::uint8_t> inter_regular() {
  return {reinterpret_cast<const std::uint8_t*>(zorv_inter_regular_begin),
          static_cast<std::size_t>(zorv_inter_regular_end - zorv_inter_regular_begin)};
}

}  // namespace

// Fontconfig orders its slants roman 0, italic 100, oblique 110, so the tests run from the top
// down. Values in between fall to the lower name: 105 gives italic, 50 gives normal.
std::string style_of_slant(int slant) {
  if (slant >= FC_SLANT_OBLIQUE) return "oblique";
  if (slant >= FC_SLANT_ITALIC) return "italic";
  return "normal";
}

std::uint16_t clamp_weight(double w) {
  // NaN has to go first: it would pass through std::clamp, and converting it to an integer is
  // undefined. Other values round before clamping, so 449.5 gives 450 and 1200 gives 1000.
  if (std::isnan(w)) return 1;
  return static_cast<std::uint16_t>(std::clamp(std::round(w), 1.0, 1000.0));
}

SystemFonts::SystemFonts() = default;

SystemFonts::~SystemFonts() {
  // A non-null config_ proves that the function table was loaded, and that table stays for the
  // life of the process, so the result needs no check.
  if (config_) fontconfig()->config_destroy(static_cast<FcConfig*>(config_));
}

void* SystemFonts::config() const {
  if (!tried_) {
    // Set before the attempt, so a failed load is remembered as null and not repeated on each
    // query. Neither field is locked, hence the one-thread rule of the class.
    tried_ = true;
    if (const FontconfigApi* fc = fontconfig()) config_ = fc->load_config();
  }
  return config_;
}

std::vector<std::string> SystemFonts::families() const {
  const FontconfigApi* fc = fontconfig();
  auto* config = static_cast<FcConfig*>(this->config());
  if (!fc || !config) return {};
  // This class adds no faces to its configuration, so listing everything in it is enough.
  return families_in(*fc, {config, false});
}

std::vector<StyleEntry> SystemFonts::styles_of(std::string_view family) const {
  const FontconfigApi* fc = fontconfig();
  auto* config = static_cast<FcConfig*>(this->config());
  if (!fc || !config) return {};
  return styles_in(*fc, {config, false}, family);
}

const FontEnumerator& process_fonts() {
  // Made on the first call, which also obtains the shared database; the language lets only one
  // thread build it while others wait.
  static const ProcessFonts fonts;
  return fonts;
}

Json FamilyInfo::to_json() const {
  Json out = Json::object();
  out["available"] = available;
  out["family"] = family;
  out["source"] = source;
  // Always written, so a family without styles gives an empty array and not a missing key.
  Json list = Json::array();
  for (const auto& s : styles) list.push_back(Json{{"style", s.style}, {"weight", s.weight}});
  out["styles"] = std::move(list);
  if (note) out["note"] = *note;
  // Heights the face does not state are written as null, which a reader can tell apart from a
  // record with no metrics at all.
  if (metrics) {
    out["metrics"] = Json{{"unitsPerEm", metrics->units_per_em},
                          {"ascender", metrics->ascender},
                          {"descender", metrics->descender},
                          {"xHeight", metrics->x_height ? Json(*metrics->x_height) : Json(nullptr)},
                          {"capHeight", metrics->cap_height ? Json(*metrics->cap_height) : Json(nullptr)}};
  }
  return out;
}

// The one place that says what is bundled. An empty data field marks a family whose bytes cannot
// be measured, and gives it a note in place of metrics. Inter's bytes are the regular face alone,
// so its metrics describe that face and not the other listed styles.
std::vector<BundledFamily> bundled_families() {
  return {
      BundledFamily{
          .name = "Inter",
          .styles = {{"normal", 400}, {"normal", 500}, {"normal", 600}, {"normal", 700}, {"italic", 400}},
          .data = inter_regular()},
      BundledFamily{
          .name = "Playfair Display", .styles = {{"normal", 400}, {"italic", 400}}, .data = std::nullopt},
  };
}

std::optional<FaceMetrics> face_metrics(std::span<const std::uint8_t> bytes) {
  const fonts_internal::FreeTypeApi* ft = fonts_internal::freetype();
  if (!ft || bytes.empty()) return std::nullopt;
  // Each call has its own library instance, so concurrent calls share no FreeType object.
  FT_Library lib = nullptr;
  if (ft->init(&lib) != 0) return std::nullopt;
  FT_Face face = nullptr;
  std::optional<FaceMetrics> out;
  // FreeType reads the bytes in place, so they must stay alive until done_face. Index 0 picks the
  // first face of a collection.
  if (ft->new_memory_face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
    const auto* head = static_cast<const TT_Header*>(ft->get_sfnt_table(face, FT_SFNT_HEAD));
    const auto* hhea = static_cast<const TT_HoriHeader*>(ft->get_sfnt_table(face, FT_SFNT_HHEA));
    const auto* os2 = static_cast<const TT_OS2*>(ft->get_sfnt_table(face, FT_SFNT_OS2));
    FaceMetrics m;
    m.units_per_em = head ? head->Units_Per_EM : face->units_per_EM;
    constexpr FT_UShort kUseTypoMetrics = 1u << 7;
    // Bit 7 of fsSelection, defined from OS/2 version 4, says that the typographic values are the
    // ones to use for line spacing.
    if (os2 && os2->version >= 4 && (os2->fsSelection & kUseTypoMetrics)) {
      m.ascender = os2->sTypoAscender;
      m.descender = os2->sTypoDescender;
    } else {
      // Otherwise hhea comes first, and a zero there falls back to the typographic value, then to
      // the Windows one. Ascender and descender fall back separately.
      m.ascender = hhea ? hhea->Ascender : 0;
      m.descender = hhea ? hhea->Descender : 0;
      if (os2 && m.ascender == 0)
        m.ascender =
            os2->sTypoAscender != 0 ? os2->sTypoAscender : static_cast<std::int16_t>(os2->usWinAscent);
      // usWinDescent counts downwards as a positive number while descenders here are negative, so
      // 500 becomes -500.
      if (os2 && m.descender == 0)
        m.descender =
            os2->sTypoDescender != 0 ? os2->sTypoDescender : static_cast<std::int16_t>(-os2->usWinDescent);
    }
    // These two fields exist only from OS/2 version 2 on; for older tables the optionals stay
    // empty.
    if (os2 && os2->version >= 2) {
      m.x_height = os2->sxHeight;
      m.cap_height = os2->sCapHeight;
    }
    out = m;
    ft->done_face(face);
  }
  ft->done(lib);
  return out;
}

FamilyInfo family_info_one(std::string_view name, const FontEnumerator& system) {
  const std::string_view trimmed = text::trim(name);
  const auto bundled = bundled_families();
  // Points into the local vector above, which must therefore live to the end of the function.
  const BundledFamily* match = nullptr;
  for (const auto& b : bundled) {
    if (text::to_ascii_lowercase(b.name) == text::to_ascii_lowercase(trimmed)) {
      match = &b;
      break;
    }
  }
  std::vector<StyleEntry> installed;
  // A bundled match is looked up under its table spelling, so " INTER " asks the system for
  // "Inter". An empty name never reaches the enumerator.
  if (!trimmed.empty()) installed = system.styles_of(match ? std::string_view(match->name) : trimmed);

  FamilyInfo info;
  std::vector<std::string> sources;
  if (match) {
    info.styles = match->styles;
    sources.emplace_back("bundled");
  }
  if (!installed.empty()) {
    info.styles.insert(info.styles.end(), installed.begin(), installed.end());
    sources.emplace_back("system");
  }
  info.family = match ? match->name : std::string(trimmed);
  // A bundled family with data gets no note.
  if (match && !match->data) {
    info.note = std::string(kWoff2Note);
  } else if (!match && !installed.empty()) {
    info.note = "not bundled with the app \u2014 availability is this machine's OS only.";
  } else if (!match) {
    info.note = "not installed on this machine and not bundled \u2014 no network lookup is performed.";
  }
  info.source = sources.empty() ? "none" : sources.size() == 2 ? sources[0] + "+" + sources[1] : sources[0];
  // std::unique drops only neighbours, so the sort must come first. Inter bundled and installed at
  // normal 400 then shows that face once. The order is style, then weight, so italic 400 precedes
  // normal 400.
  std::stable_sort(info.styles.begin(), info.styles.end());
  info.styles.erase(std::unique(info.styles.begin(), info.styles.end()), info.styles.end());
  // Only bundled bytes are measured; a family found just on the system has no metrics.
  if (match && match->data) info.metrics = face_metrics(*match->data);
  info.available = !sources.empty();
  return info;
}

// Gives one record per name, in the order asked, with repeated names repeated.
std::vector<FamilyInfo> family_info(const std::vector<std::string>& names, const FontEnumerator& system) {
  std::vector<FamilyInfo> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(family_info_one(n, system));
  return out;
}

// Never asks the machine, so source stays "bundled" even where the family is also installed, and
// styles keep the table's order instead of being sorted.
std::vector<FamilyInfo> bundled_family_info() {
  std::vector<FamilyInfo> out;
  for (const auto& b : bundled_families()) {
    FamilyInfo info{.family = b.name, .available = true, .source = "bundled", .styles = b.styles};
    if (b.data) {
      info.metrics = face_metrics(*b.data);
    } else {
      info.note = std::string(kWoff2Note);
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace zorv::fontinfo
