#include "board_render/rasterize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "board_render/internal/text_runs.hpp"
#include "core/error.hpp"
#include "platform/shared_library.hpp"

namespace zorv::board_render {

namespace {

// The headers give the exact types; the addresses come from the libraries loaded on first use.
struct SvgApi {
#define ZORV_GLIB_FUNCTIONS(X) X(g_error_free)
#define ZORV_GOBJECT_FUNCTIONS(X) X(g_object_unref) X(g_object_ref)
#define ZORV_GIO_FUNCTIONS(X) X(g_memory_input_stream_new_from_data)
#define ZORV_CAIRO_FUNCTIONS(X)                                                                    \
  X(cairo_image_surface_create_for_data) X(cairo_surface_destroy) X(cairo_surface_status)          \
  X(cairo_surface_flush) X(cairo_create) X(cairo_destroy) X(cairo_status) X(cairo_status_to_string) \
  X(cairo_set_source_rgb) X(cairo_paint) X(cairo_scale) X(cairo_set_antialias)
#define ZORV_PANGOCAIRO_FUNCTIONS(X)                                                               \
  X(pango_cairo_font_map_new_for_font_type) X(pango_cairo_font_map_get_default)                   \
  X(pango_cairo_font_map_set_default)
#define ZORV_PANGOFT2_FUNCTIONS(X) X(pango_fc_font_map_set_config)
#define ZORV_RSVG_FUNCTIONS(X)                                                                     \
  X(rsvg_handle_new_from_stream_sync) X(rsvg_handle_set_stylesheet) X(rsvg_handle_set_dpi)        \
  X(rsvg_handle_get_intrinsic_size_in_pixels) X(rsvg_handle_get_intrinsic_dimensions)             \
  X(rsvg_handle_render_document) X(rsvg_handle_has_sub) X(rsvg_handle_get_geometry_for_layer)
#define ZORV_SVG_MEMBER(name) decltype(&::name) name = nullptr;
  ZORV_GLIB_FUNCTIONS(ZORV_SVG_MEMBER)
  ZORV_GOBJECT_FUNCTIONS(ZORV_SVG_MEMBER)
  ZORV_GIO_FUNCTIONS(ZORV_SVG_MEMBER)
  ZORV_CAIRO_FUNCTIONS(ZORV_SVG_MEMBER)
  ZORV_PANGOCAIRO_FUNCTIONS(ZORV_SVG_MEMBER)
  ZORV_PANGOFT2_FUNCTIONS(ZORV_SVG_MEMBER)
  ZORV_RSVG_FUNCTIONS(ZORV_SVG_MEMBER)
#undef ZORV_SVG_MEMBER
};

SvgApi api;

#define ZORV_SVG_SYMBOL(name) {#name, reinterpret_cast<void**>(&loaded.name)},

// Empty when every library loaded, else the first failure's text.
const std::string& load_svg_libraries() {
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    SvgApi loaded;
    const platform::LibrarySymbol glib[] = {ZORV_GLIB_FUNCTIONS(ZORV_SVG_SYMBOL)};
    const platform::LibrarySymbol gobject[] = {ZORV_GOBJECT_FUNCTIONS(ZORV_SVG_SYMBOL)};
    const platform::LibrarySymbol gio[] = {ZORV_GIO_FUNCTIONS(ZORV_SVG_SYMBOL)};
    const platform::LibrarySymbol cairo[] = {ZORV_CAIRO_FUNCTIONS(ZORV_SVG_SYMBOL)};
    const platform::LibrarySymbol pangocairo[] = {ZORV_PANGOCAIRO_FUNCTIONS(ZORV_SVG_SYMBOL)};
    const platform::LibrarySymbol pangoft2[] = {ZORV_PANGOFT2_FUNCTIONS(ZORV_SVG_SYMBOL)};
    const platform::LibrarySymbol rsvg[] = {ZORV_RSVG_FUNCTIONS(ZORV_SVG_SYMBOL)};
    const std::pair<const char*, std::span<const platform::LibrarySymbol>> libraries[] = {
        {"libglib-2.0.so.0", glib},          {"libgobject-2.0.so.0", gobject},
        {"libgio-2.0.so.0", gio},            {"libcairo.so.2", cairo},
        {"libpangocairo-1.0.so.0", pangocairo}, {"libpangoft2-1.0.so.0", pangoft2},
        {"librsvg-2.so.2", rsvg},
    };
    for (const auto& [soname, symbols] : libraries) {
      if (auto failed = platform::load_library(soname, symbols)) {
        error = *failed;
        return;
      }
    }
    api = loaded;
  });
  return error;
}

#undef ZORV_SVG_SYMBOL

// The one place where GLib errors become text.
std::string take_error(GError* err, std::string_view fallback) {
  std::string text = err && err->message ? err->message : std::string(fallback);
  if (err) api.g_error_free(err);
  return text;
}

struct Unref {
  void operator()(void* p) const { api.g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// Font maps of the shared database, each lent to one render at a time. A map keeps the fonts it
// opened and the glyphs it shaped, which a map made for every call loads again, and a map is not
// safe to use from two threads at once. Never destroyed: a render may still run while the
// process exits.
class FontMapPool {
 public:
  static FontMapPool& instance() {
    static FontMapPool* const pool = new FontMapPool();
    return *pool;
  }
  // A free map, else a new one over `config` (every map of the pool is over the same one).
  PangoFontMap* take(FcConfig* config) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        PangoFontMap* map = free_.back();
        free_.pop_back();
        return map;
      }
    }
    return new_font_map(config);
  }
  void give(PangoFontMap* map) {
    std::lock_guard lock(mutex_);
    free_.push_back(map);
  }
  static PangoFontMap* new_font_map(FcConfig* config) {
    PangoFontMap* map = api.pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (map) api.pango_fc_font_map_set_config(reinterpret_cast<PangoFcFontMap*>(map), config);
    return map;
  }

 private:
  std::mutex mutex_;
  std::vector<PangoFontMap*> free_;
};

// Binds a font map over the database's configuration as the calling thread's default for the
// lifetime of this object (librsvg sets text through pango's per-thread default map), then puts
// back the thread's previous default. The shared database's maps come from the pool and go back
// to it; a private database gets a map of its own for the call.
class ThreadFontMap {
 public:
  ThreadFontMap(FcConfig* config, bool shared) : pooled_(shared) {
    if (!config) return;
    map_ = pooled_ ? FontMapPool::instance().take(config) : FontMapPool::new_font_map(config);
    if (!map_) return;
    previous_ = api.pango_cairo_font_map_get_default();
    if (previous_) (api.g_object_ref)(previous_);  // parenthesised: GLib defines a macro of the name
    api.pango_cairo_font_map_set_default(reinterpret_cast<PangoCairoFontMap*>(map_));
  }
  ~ThreadFontMap() {
    if (!map_) return;
    api.pango_cairo_font_map_set_default(reinterpret_cast<PangoCairoFontMap*>(previous_));
    if (previous_) api.g_object_unref(previous_);
    if (pooled_) {
      FontMapPool::instance().give(map_);
    } else {
      api.g_object_unref(map_);
    }
  }
  ThreadFontMap(const ThreadFontMap&) = delete;
  ThreadFontMap& operator=(const ThreadFontMap&) = delete;

 private:
  bool pooled_ = false;
  PangoFontMap* map_ = nullptr;
  PangoFontMap* previous_ = nullptr;
};

std::uint32_t saturated_side(float v) {
  const float up = std::ceil(v);
  if (!(up >= 1.0f)) return 1;
  if (up >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(up);
}

std::string css_family(const std::string& family) {
  std::string out = "svg { font-family: \"";
  for (char c : family) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "\"; }";
}

SvgError svg_error(SvgStep step, std::string text) { return SvgError{step, AppError::config(std::move(text))}; }

std::string raster_error(std::uint32_t width, std::uint32_t height) {
  return "Could not allocate a " + std::to_string(width) + "x" + std::to_string(height) + " raster";
}

// What every entry point checks before it parses: the libraries, the document's size and the
// database's configuration (nullptr when the database is null and `need_fonts` is false).
std::expected<FcConfig*, SvgError> prepare(std::string_view svg, const fontdb::FontDbHandle& fonts, bool need_fonts) {
  if (const auto& failed = load_svg_libraries(); !failed.empty()) {
    return std::unexpected(svg_error(SvgStep::Load, "SVG rendering is not available: " + failed));
  }
  if (svg.size() > kMaxSvgBytes) {
    return std::unexpected(svg_error(SvgStep::Parse, "the document is " + std::to_string(svg.size()) +
                                                         " bytes, over the " + std::to_string(kMaxSvgBytes) + " allowed"));
  }
  if (!fonts) {
    if (need_fonts) return std::unexpected(svg_error(SvgStep::Load, "SVG rendering is not available: no font database"));
    return nullptr;
  }
  FcConfig* config = static_cast<FcConfig*>(fontdb::fc_config(*fonts));
  if (!config) return std::unexpected(svg_error(SvgStep::Load, "SVG rendering is not available: " + fontdb::load_error(*fonts)));
  return config;
}

// A parsed document and its own size in pixels at 96 dpi.
struct Document {
  GPtr<RsvgHandle> handle;
  double width = 0;
  double height = 0;
};

// Parses without a base file, so librsvg resolves no reference but data: URIs, with text
// lacking a family set in the database's default one. Long runs of text are cut first
// (internal/text_runs.hpp). A failure carries librsvg's own text.
std::expected<Document, SvgError> parse(std::string_view svg, const fontdb::FontDbHandle& fonts) {
  const std::optional<std::string> pieces = internal::split_long_text_runs(svg);
  const std::string_view doc = pieces ? std::string_view(*pieces) : svg;
  // The stream reads the text in place: it is done with it once the handle is made.
  GPtr<GInputStream> stream(api.g_memory_input_stream_new_from_data(doc.data(), static_cast<gssize>(doc.size()), nullptr));
  GError* err = nullptr;
  Document out;
  out.handle.reset(api.rsvg_handle_new_from_stream_sync(stream.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &err));
  if (!out.handle) return std::unexpected(svg_error(SvgStep::Parse, take_error(err, "unknown librsvg error")));
  RsvgHandle* handle = out.handle.get();
  api.rsvg_handle_set_dpi(handle, 96.0);
  if (fonts && !fontdb::default_family(*fonts).empty()) {
    const std::string css = css_family(fontdb::default_family(*fonts));
    if (!api.rsvg_handle_set_stylesheet(handle, reinterpret_cast<const guint8*>(css.data()), css.size(), &err)) {
      return std::unexpected(svg_error(SvgStep::Parse, take_error(err, "the default font rule was refused")));
    }
  }
  if (!api.rsvg_handle_get_intrinsic_size_in_pixels(handle, &out.width, &out.height)) {
    // Sizes in percent (or none): the viewBox gives the size, else the 100 x 100 of a bare document.
    gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
    RsvgLength w{}, h{};
    RsvgRectangle vb{};
    api.rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &w, &has_h, &h, &has_vb, &vb);
    out.width = has_vb ? vb.width : 100.0;
    out.height = has_vb ? vb.height : 100.0;
  }
  return out;
}

// cairo cannot make an image surface with a side beyond this.
constexpr std::uint32_t kMaxCairoSide = 32767;

// The document drawn into a width x height raster under the scale (sx, sy), over `background`
// or transparent. A document without area leaves the raster as it is.
std::expected<Raster, SvgError> draw(const Document& doc, std::uint32_t width, std::uint32_t height, double sx,
                                     double sy, std::optional<Rgb> background) {
  if (width == 0 || height == 0 || width > kMaxCairoSide || height > kMaxCairoSide) {
    return std::unexpected(svg_error(SvgStep::Allocate, raster_error(width, height)));
  }
  std::vector<std::uint8_t> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(width) * height * 4, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(svg_error(SvgStep::Allocate, raster_error(width, height)));
  }
  // cairo's ARGB32 is one premultiplied 32-bit word a pixel (B, G, R, A in memory here).
  cairo_surface_t* surface = api.cairo_image_surface_create_for_data(
      buffer.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height), static_cast<int>(width) * 4);
  if (api.cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    api.cairo_surface_destroy(surface);
    return std::unexpected(svg_error(SvgStep::Allocate, raster_error(width, height)));
  }
  cairo_t* cr = api.cairo_create(surface);
  api.cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  if (background) {
    api.cairo_set_source_rgb(cr, (*background)[0] / 255.0, (*background)[1] / 255.0, (*background)[2] / 255.0);
    api.cairo_paint(cr);
  }
  bool drawn = true;
  GError* err = nullptr;
  std::string cairo_error;
  if (doc.width > 0 && doc.height > 0 && std::isfinite(sx) && std::isfinite(sy)) {
    api.cairo_scale(cr, sx, sy);
    const RsvgRectangle viewport{0, 0, doc.width, doc.height};
    drawn = api.rsvg_handle_render_document(doc.handle.get(), cr, &viewport, &err);
    if (api.cairo_status(cr) != CAIRO_STATUS_SUCCESS) cairo_error = api.cairo_status_to_string(api.cairo_status(cr));
  }
  api.cairo_destroy(cr);
  api.cairo_surface_flush(surface);
  api.cairo_surface_destroy(surface);
  if (!drawn) {
    return std::unexpected(svg_error(
        SvgStep::Draw, take_error(err, cairo_error.empty() ? "unknown librsvg error" : cairo_error)));
  }

  for (std::size_t i = 0; i < buffer.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, buffer.data() + i, 4);
    buffer[i] = static_cast<std::uint8_t>(word >> 16);
    buffer[i + 1] = static_cast<std::uint8_t>(word >> 8);
    buffer[i + 2] = static_cast<std::uint8_t>(word);
    buffer[i + 3] = static_cast<std::uint8_t>(word >> 24);
  }
  return Raster{std::move(buffer), width, height};
}

bool shared(const fontdb::FontDbHandle& fonts) { return fontdb::is_shared(fonts); }

[[noreturn]] void throw_svg(SvgError failure) {
  if (failure.step == SvgStep::Parse) throw AppError::config("SVG parse failed: " + failure.error.message());
  if (failure.step == SvgStep::Draw) throw AppError::config("SVG render failed: " + failure.error.message());
  throw std::move(failure.error);
}

}  // namespace

Raster rasterize_svg_with_fontdb(std::string_view svg, std::optional<Rgb> background,
                                 const fontdb::FontDbHandle& fonts, float scale) {
  auto config = prepare(svg, fonts, false);
  if (!config) throw_svg(std::move(config.error()));
  ThreadFontMap bound(*config, shared(fonts));
  auto doc = parse(svg, fonts);
  if (!doc) throw_svg(std::move(doc.error()));

  float s = std::isnan(scale) ? 0.05f : std::max(scale, 0.05f);
  s = std::min(s, 8.0f);
  const float fw = static_cast<float>(doc->width), fh = static_cast<float>(doc->height);
  std::uint32_t width = saturated_side(fw * s), height = saturated_side(fh * s);
  if (width > 4096 || height > 4096) {
    s *= 4096.0f / static_cast<float>(std::max(width, height));
    width = saturated_side(fw * s);
    height = saturated_side(fh * s);
  }
  auto raster = draw(*doc, width, height, s, s, background);
  if (!raster) throw_svg(std::move(raster.error()));
  return std::move(*raster);
}

Raster rasterize_svg(std::string_view svg, std::optional<Rgb> background, float scale) {
  return rasterize_svg_with_fontdb(svg, background, fontdb::shared_fontdb(), scale);
}

void warm_up_libraries() {
  if (!load_svg_libraries().empty()) return;
  // The text is set through pango's default font map of this thread, over the system's fonts:
  // that makes fontconfig, pango, HarfBuzz and FreeType ready as well.
  constexpr std::string_view kShape =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="4" height="4"/>)"
      R"(<text x="0" y="7" font-size="8">Ag</text></svg>)";
  auto doc = parse(kShape, nullptr);
  if (doc) (void)draw(*doc, 8, 8, 1.0, 1.0, std::nullopt);
}

std::expected<Raster, SvgError> rasterize_svg_exact(std::string_view svg, const fontdb::FontDbHandle& fonts,
                                                    std::uint32_t width, std::uint32_t height) {
  auto config = prepare(svg, fonts, true);
  if (!config) return std::unexpected(std::move(config.error()));
  ThreadFontMap bound(*config, shared(fonts));
  auto doc = parse(svg, fonts);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return draw(*doc, width, height, static_cast<double>(width) / doc->width, static_cast<double>(height) / doc->height,
              std::nullopt);
}

std::expected<std::vector<LayerBox>, SvgError> svg_layer_boxes(std::string_view svg, const fontdb::FontDbHandle& fonts,
                                                               std::span<const std::string> ids) {
  auto config = prepare(svg, fonts, true);
  if (!config) return std::unexpected(std::move(config.error()));
  ThreadFontMap bound(*config, shared(fonts));
  auto doc = parse(svg, fonts);
  if (!doc) return std::unexpected(std::move(doc.error()));

  const RsvgRectangle viewport{0, 0, doc->width, doc->height};
  std::vector<LayerBox> boxes;
  boxes.reserve(ids.size());
  std::string fragment;
  for (const std::string& id : ids) {
    LayerBox& box = boxes.emplace_back();
    // librsvg names an element by a URL fragment: an id holding "#" or NUL cannot be named.
    if (id.empty() || id.find_first_of(std::string_view("#\0", 2)) != std::string::npos) continue;
    fragment.assign("#").append(id);
    if (!api.rsvg_handle_has_sub(doc->handle.get(), fragment.c_str())) continue;
    RsvgRectangle ink{}, logical{};
    GError* err = nullptr;
    if (!api.rsvg_handle_get_geometry_for_layer(doc->handle.get(), fragment.c_str(), &viewport, &ink, &logical, &err)) {
      return std::unexpected(svg_error(SvgStep::Draw, take_error(err, "unknown librsvg error")));
    }
    box = LayerBox{logical.x, logical.y, logical.width, logical.height};
  }
  return boxes;
}

}  // namespace zorv::board_render
