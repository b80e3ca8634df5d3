// Reading and writing described records through their type-erased field tables, the scalar
// conversions every reader shares, and internally tagged content.

#include "json/json.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/internal/json_internal.hpp"

namespace zorv::json {

// ---- cursor objects ----

bool Seq::next() { return r_.seq_next(*this); }

// The view may point into memory the reader reuses for decoded text, so a caller that reads
// another string while it still needs the key must copy it first, as read_tagged does.
bool Map::next_key(std::string_view& key) { return r_.map_next_key(*this, key); }

Reader& Map::value() {
  r_.map_value(*this);
  return r_;
}

void Map::skip_value() { r_.map_skip_value(*this); }

// Marks the variant as taken before calling the reader, so that read_enum, which calls unit() when
// the body took nothing, does not consume the payload a second time.
void VariantAccess::unit() {
  taken_ = true;
  r_.variant_unit(*this);
}

Reader& VariantAccess::payload(std::string_view kind) {
  taken_ = true;
  r_.variant_payload(*this, kind);
  return r_;
}

// ---- scalar conversions ----

void Reader::fail_here(std::string text) {
  raise_here(std::move(text));
  std::abort();  // raise_here always throws
}

// Takes integers from 0 to `max`. With a `max` of 255, both 300 and -1 are invalid values, while
// 3.0 is an invalid type even though it is whole.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  Number n = read_number(expected);
  if (n.kind == Number::Kind::Unsigned && n.u <= max) return n.u;
  // An integer too long for 64 bits also arrives as a Float, so 18446744073709551616 gets the type
  // error and not the range error.
  if (n.kind == Number::Kind::Float) {
    fail_here(msg::invalid_type(detail::unexpected_number(n), expected));
  }
  fail_here(msg::invalid_value(detail::unexpected_number(n), expected));
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n = read_number(expected);
  // Non-negative integers arrive as Unsigned for signed targets too. `max` must not be negative,
  // since the cast would turn it into a huge bound. For the range -128 to 127, 127 passes here,
  // -128 passes on the Negative line, and 128 ends as an invalid value.
  if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(max)) {
    return static_cast<std::int64_t>(n.u);
  }
  if (n.kind == Number::Kind::Negative && n.i >= min) return n.i;
  if (n.kind == Number::Kind::Float) {
    fail_here(msg::invalid_type(detail::unexpected_number(n), expected));
  }
  fail_here(msg::invalid_value(detail::unexpected_number(n), expected));
}

double Reader::read_f64() {
  Number n = read_number("f64");
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Negative: return static_cast<double>(n.i);
    case Number::Kind::Float: break;
  }
  return n.f;
}

float Reader::read_f32() {
  Number n = read_number("f32");
  switch (n.kind) {
    // Integers convert straight to f32 (one rounding, not two).
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Negative: return static_cast<float>(n.i);
    case Number::Kind::Float: break;
  }
  return detail::to_f32(n.f);
}

namespace detail {

// Converting a double beyond the float range is undefined in C++, so both ends are answered before
// the cast. A NaN fails both comparisons and goes through the cast.
float to_f32(double d) {
  // From FLT_MAX plus half an f32 step on, the nearest f32 is infinity.
  constexpr double kInf = 0x1.ffffffp127;
  if (d >= kInf) return std::numeric_limits<float>::infinity();
  if (d <= -kInf) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// ---- field tables ----

namespace {

std::uint64_t hash_key(std::string_view k) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : k) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

RecordOps::RecordOps(std::string_view name, std::span<const FieldOps> f, bool deny)
    : fields(f),
      deny_unknown(deny),
      expecting("struct " + std::string(name)),
      expecting_seq(expecting + " with " + std::to_string(f.size()) +
                    (f.size() == 1 ? " element" : " elements")) {
  // The capacity is a power of two, so that `& mask_` can wrap a probe, and at least twice the
  // field count, so that a probe always meets an empty slot. Five fields need 10, which gives 16
  // slots and a mask of 15.
  std::size_t cap = 4;
  while (cap < f.size() * 2) cap <<= 1;
  slots_.assign(cap, 0);
  mask_ = cap - 1;
  for (std::size_t i = 0; i < f.size(); ++i) {
    std::size_t h = hash_key(f[i].key) & mask_;
    while (slots_[h]) h = (h + 1) & mask_;
    // Slots hold the field index plus one, because 0 marks an empty slot.
    slots_[h] = static_cast<std::uint16_t>(i + 1);
  }
}

int RecordOps::find(std::string_view key, std::size_t hint) const {
  // Members that come in field order are found with one comparison and no hashing; a wrong hint
  // costs just that comparison.
  if (hint < fields.size() && fields[hint].key == key) return static_cast<int>(hint);
  std::size_t h = hash_key(key) & mask_;
  while (std::uint16_t s = slots_[h]) {
    if (fields[s - 1].key == key) return s - 1;
    h = (h + 1) & mask_;
  }
  return -1;
}

void read_record(Reader& r, const RecordOps& ops, void* obj) {
  r.read_struct(
      ops.expecting, [&](Seq& s) { read_record_seq(s, ops, obj); },
      [&](Map& m) { read_record_map(m, ops, obj); });
}

void read_record_seq(Seq& s, const RecordOps& ops, void* obj) {
  const std::size_t n = ops.fields.size();
  std::size_t i = 0;
  // `i < n` is tested first, so no element is asked for once the fields are full; a surplus one is
  // left for the reader's check of the closing bracket.
  for (; i < n && s.next(); ++i) ops.fields[i].read(s.reader(), obj);
  // The array ended early: each remaining field takes its tail default or fails, in order.
  for (; i < n; ++i) {
    if (!ops.fields[i].on_short) fail(msg::invalid_length(i, ops.expecting_seq));
    ops.fields[i].on_short(obj);
  }
}

namespace {

[[noreturn]] void fail_unknown_field(std::string_view key, const RecordOps& ops) {
  std::vector<std::string_view> keys;
  keys.reserve(ops.fields.size());
  for (const FieldOps& f : ops.fields) keys.push_back(f.key);
  fail(msg::unknown_field(key, keys));
}

}  // namespace

void read_record_map(Map& m, const RecordOps& ops, void* obj) {
  const std::size_t n = ops.fields.size();
  // One bit per field, and four words cover 256 fields without an allocation. Field 70 is bit 6 of
  // word 1; 300 fields need (300 + 63) / 64 = 5 words in the vector.
  std::uint64_t small[4] = {};
  std::vector<std::uint64_t> large;
  std::uint64_t* seen = small;
  if (n > 256) {
    large.assign((n + 63) / 64, 0);
    seen = large.data();
  }
  std::string_view key;
  std::size_t hint = 0;
  while (m.next_key(key)) {
    int idx = ops.find(key, hint);
    if (idx < 0) {
      if (ops.deny_unknown) fail_unknown_field(key, ops);
      m.skip_value();
      continue;
    }
    auto i = static_cast<std::size_t>(idx);
    std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (seen[i / 64] & bit) fail(msg::duplicate_field(ops.fields[i].key));
    seen[i / 64] |= bit;
    // `key` must not be used after this call, as reading the value may overwrite its text.
    ops.fields[i].read(m.value(), obj);
    hint = i + 1;
  }
  // Goes in field order, so with several fields absent the first one without a default is named in
  // the error.
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i / 64] & (std::uint64_t{1} << (i % 64))) continue;
    if (!ops.fields[i].on_missing_key) fail(msg::missing_field(ops.fields[i].key));
    ops.fields[i].on_missing_key(obj);
  }
}

// Writes the members without the braces, so it must run between begin_object and end_object.
void write_record_fields(Writer& w, const RecordOps& ops, const void* obj) {
  for (const FieldOps& f : ops.fields) {
    if (f.omit && f.omit(obj)) continue;
    w.key(f.key);
    f.write(w, obj);
  }
}

void write_record(Writer& w, const RecordOps& ops, const void* obj) {
  w.begin_object();
  write_record_fields(w, ops, obj);
  w.end_object();
}

}  // namespace detail

// ---- internally tagged content ----

namespace {

std::size_t read_variant_name(Reader& r, std::span<const std::string_view> names) {
  std::string_view name = r.read_str("variant identifier");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  r.fail_here(msg::unknown_variant(name, names));
}

}  // namespace

Tagged read_tagged(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                   std::string_view expecting) {
  using Node = Buffered::Node;
  Tagged t;
  Node content;
  r.read_struct(
      expecting,
      [&](Seq& s) {
        // In the array form the first element is the tag and the rest becomes the content: ["a",
        // 1, 2] gives the index of "a" and the content [1, 2].
        if (!s.next()) fail(msg::missing_field(tag));
        t.variant = read_variant_name(r, names);
        content.kind = Node::Kind::Array;
        while (s.next()) content.items.push_back(detail::BufferedAccess::take(r.buffer()));
      },
      [&](Map& m) {
        bool have_tag = false;
        content.kind = Node::Kind::Object;
        std::string_view k;
        while (m.next_key(k)) {
          if (k == tag) {
            if (have_tag) fail(msg::duplicate_field(tag));
            t.variant = read_variant_name(m.value(), names);
            have_tag = true;
          } else {
            std::string key(k);
            content.keys.push_back(std::move(key));
            content.items.push_back(detail::BufferedAccess::take(m.value().buffer()));
          }
        }
        // This can be judged only after the last member, because the tag may stand anywhere in the
        // object.
        if (!have_tag) fail(msg::missing_field(tag));
      });
  t.content = detail::BufferedAccess::make(std::move(content));
  return t;
}

}  // namespace zorv::json
