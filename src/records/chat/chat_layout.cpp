#include "chat/chat_layout.hpp"

#include <cmath>
#include <limits>

namespace zorv::chat {

ChatLayout default_chat_layout() { return ChatLayout{std::string(kModePinned), std::nullopt}; }

namespace {

// The field table of ChatGeo, kept apart so that its reader can limit the values it reads.
struct GeoFields {
  float x = 0, y = 0, w = 0, h = 0;
};

float finite(float v) {
  constexpr float kMax = std::numeric_limits<float>::max();
  if (std::isnan(v)) return 0;
  if (v > kMax) return kMax;
  if (v < -kMax) return -kMax;
  return v;
}

}  // namespace
}  // namespace zorv::chat

template <> struct zorv::json::Describe<zorv::chat::GeoFields> {
  using G = zorv::chat::GeoFields;
  static constexpr std::string_view name = "ChatGeo";
  static constexpr auto fields = ::zorv::json::field_table(field("x", &G::x), field("y", &G::y),
                                                 field("w", &G::w), field("h", &G::h));
};

namespace zorv::json {

void Describe<chat::ChatGeo>::read_json(Reader& r, chat::ChatGeo& out) {
  chat::GeoFields g;
  json::read(r, g);
  out = chat::ChatGeo{chat::finite(g.x), chat::finite(g.y), chat::finite(g.w), chat::finite(g.h)};
}

void Describe<chat::ChatGeo>::write_json(Writer& w, const chat::ChatGeo& v) {
  // A value set in code may be non-finite; the file must still read back.
  json::write(w, chat::GeoFields{chat::finite(v.x), chat::finite(v.y), chat::finite(v.w),
                           chat::finite(v.h)});
}

}  // namespace zorv::json
