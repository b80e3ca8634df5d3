/*
 * Reads glyph outlines from a font file held in memory and caches them per face and glyph. The
 * first request decodes WOFF2 if needed and starts FreeType; later ones open each face once and
 * turn FreeType's outline callbacks into a verb string with a flat list of coordinates. One mutex
 * per file covers all of this, and failures are cached just like results.
 */
#include "fonts/outlines.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "fonts/internal/freetype_api.hpp"
#include "fonts/internal/woff2_decode.hpp"

namespace zorv::fontoutlines {

namespace {
namespace outline_detail {

using Api = fonts_internal::FreeTypeApi;

// Tables that make the face draw otherwise than its default outlines: variations (a text may be
// set in an instance) and colour glyphs.
bool plain(const Api& ft, FT_Face face) {
  constexpr FT_ULong kTables[] = {FT_MAKE_TAG('f', 'v', 'a', 'r'), FT_MAKE_TAG('C', 'O', 'L', 'R'),
                                  FT_MAKE_TAG('C', 'B', 'D', 'T'), FT_MAKE_TAG('s', 'b', 'i', 'x'),
                                  FT_MAKE_TAG('S', 'V', 'G', ' '), FT_MAKE_TAG('C', 'F', 'F', '2')};
  for (FT_ULong tag : kTables) {
    FT_ULong length = 0;
    // With no buffer and a length of 0 the call only asks for the table's size, so success means
    // the table is present.
    if (ft.load_sfnt_table(face, tag, 0, nullptr, &length) == 0) return false;
  }
  return FT_IS_SCALABLE(face) && !FT_HAS_MULTIPLE_MASTERS(face) && !FT_HAS_COLOR(face);
}

// Collects one glyph. Each verb fixes how many numbers it takes from points: two for M and L, four
// for Q, six for C, none for Z.
struct Writer {
  Outline* out;
  bool open = false;
  void point(const FT_Vector* v) {
    out->points.push_back(static_cast<std::int32_t>(v->x));
    out->points.push_back(static_cast<std::int32_t>(v->y));
  }
};

int move_to(const FT_Vector* to, void* user) {
  auto* w = static_cast<Writer*>(user);
  // FreeType reports no end of contour, so a new move closes the one before: two contours of one
  // line each give "MLZMLZ", the last Z being added after the walk.
  if (w->open) w->out->verbs += 'Z';
  w->out->verbs += 'M';
  w->point(to);
  w->open = true;
  // Any other value would make FreeType stop the walk.
  return 0;
}
int line_to(const FT_Vector* to, void* user) {
  auto* w = static_cast<Writer*>(user);
  w->out->verbs += 'L';
  w->point(to);
  return 0;
}
int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* w = static_cast<Writer*>(user);
  w->out->verbs += 'Q';
  w->point(control);
  w->point(to);
  return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* w = static_cast<Writer*>(user);
  w->out->verbs += 'C';
  w->point(c1);
  w->point(c2);
  w->point(to);
  return 0;
}

}  // namespace outline_detail
}  // namespace

class File {
 public:
  explicit File(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (!library_) return;  // FreeType was never started for this file
    const outline_detail::Api* ft = fonts_internal::freetype();
    if (!ft) return;
    // Faces go before the library that made them, and bytes_, which they read, is freed only after
    // this body.
    for (auto& [index, face] : faces_) {
      if (face.face) ft->done_face(face.face);
    }
    ft->done(library_);
  }

  const Outline* outline(std::uint32_t face_index, std::uint32_t glyph) const {
    // Held during loading too, because FreeType overwrites a face's single glyph slot on each
    // load.
    const std::lock_guard<std::mutex> hold(mutex_);
    // Face in the upper half, glyph in the lower: face 1, glyph 5 gives 4294967301.
    const std::uint64_t key = (std::uint64_t{face_index} << 32) | glyph;
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second.get();
    std::unique_ptr<Outline> read = load(face_index, glyph);
    // Null is stored as well, so a glyph that failed is not tried again. Entries are never
    // removed, so the pointer is valid as long as the File.
    return glyphs_.emplace(key, std::move(read)).first->second.get();
  }

 private:
  struct OpenFace {
    FT_Face face = nullptr;
    bool plain = false;
  };

  // Under the mutex.
  std::unique_ptr<Outline> load(std::uint32_t face_index, std::uint32_t glyph) const {
    const outline_detail::Api* ft = fonts_internal::freetype();
    if (!ft) return nullptr;
    if (!started_) {
      // Set first, so decoding and start-up are tried once; after a failure library_ stays null
      // and every request answers null.
      started_ = true;
      if (bytes_.size() >= 4 && std::string_view(reinterpret_cast<const char*>(bytes_.data()), 4) == "wOF2") {
        auto decoded = fontdb::internal::decode_woff2(bytes_.data(), bytes_.size());
        // Must happen before a face is opened, since open faces read this buffer. A failed decode
        // leaves it empty, which skips FreeType's start.
        bytes_ = decoded ? std::vector<std::uint8_t>(decoded->begin(), decoded->end()) : std::vector<std::uint8_t>{};
      }
      if (!bytes_.empty() && ft->init(&library_) != 0) library_ = nullptr;
    }
    if (!library_) return nullptr;
    // The entry remains even if opening fails, and its null face records that.
    auto [it, fresh] = faces_.try_emplace(face_index);
    OpenFace& face = it->second;
    if (fresh) {
      if (ft->new_memory_face(library_, bytes_.data(), static_cast<FT_Long>(bytes_.size()),
                              static_cast<FT_Long>(face_index), &face.face) != 0) {
        face.face = nullptr;
      } else {
        face.plain = outline_detail::plain(*ft, face.face);
      }
    }
    if (!face.face || !face.plain || glyph >= static_cast<std::uint32_t>(face.face->num_glyphs)) return nullptr;
    // Without scaling the points are whole font units, and no size has to be set.
    if (ft->load_glyph(face.face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
      return nullptr;
    }
    FT_GlyphSlot slot = face.face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return nullptr;
    auto out = std::make_unique<Outline>();
    outline_detail::Writer writer{out.get()};
    // Zeroed, so shift and delta leave the coordinates unchanged.
    FT_Outline_Funcs funcs{};
    funcs.move_to = outline_detail::move_to;
    funcs.line_to = outline_detail::line_to;
    funcs.conic_to = outline_detail::conic_to;
    funcs.cubic_to = outline_detail::cubic_to;
    if (ft->decompose(&slot->outline, &funcs, &writer) != 0) return nullptr;
    // A glyph with no contours, such as a space, opens nothing and returns an empty outline, which
    // is distinct from null.
    if (writer.open) out->verbs += 'Z';
    return out;
  }

  // The members are mutable because the const outline() fills them on demand.
  mutable std::mutex mutex_;
  mutable std::vector<std::uint8_t> bytes_;  // WOFF2 decoded on first use; FreeType reads it in place
  mutable bool started_ = false;
  mutable FT_Library library_ = nullptr;
  mutable std::map<std::uint32_t, OpenFace> faces_;
  mutable std::map<std::uint64_t, std::unique_ptr<Outline>> glyphs_;
};

// Does no parsing, so a bad file shows only later, as null outlines.
FileHandle open(std::vector<std::uint8_t> bytes) { return std::make_shared<const File>(std::move(bytes)); }

const Outline* outline(const File& file, std::uint32_t face, std::uint32_t glyph) {
  return file.outline(face, glyph);
}

}  // namespace zorv::fontoutlines
