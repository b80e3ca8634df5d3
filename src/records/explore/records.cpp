/*
 * Ties each vault record to its JSON form through a constexpr table that pairs keys with member
 * pointers. The Describe hooks at the end pass the same table to both read_table and write_table,
 * so the two directions cannot drift apart in keys or order. Two colour fields bring their own
 * readers, which send every number through one finite-f32 check before it is stored.
 */
#include "explore/records.hpp"

#include <cmath>
#include <string>

namespace zorv::explore {

namespace {

using json::Default;
using json::field;
using json::field_table;
using json::Number;
using json::Reader;
using json::ReadWith;
using json::Seq;

// A JSON number narrowed to f32, refused when the nearest f32 is infinite: a stored infinity
// would be written as null, which no reader takes back, and one such value would make the whole
// vault file unreadable.
float read_finite_f32(Reader& r) {
  const Number n = r.read_number("f32");
  // Integers need no range check: even the largest unsigned 64-bit value, about 1.8e19, is far
  // below the f32 maximum of about 3.4e38. Large ones only lose precision.
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n.u);
    case Number::Kind::Negative: return static_cast<float>(n.i);
    case Number::Kind::Float: break;
  }
  // From FLT_MAX plus half an f32 step on, the nearest f32 is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // The test is made on the double, before narrowing. It is written as a negated "less than" so
  // that NaN is refused too, and so is the bound itself, which lies halfway and would round to
  // infinity. 1e39 is refused; a value just above FLT_MAX but under the bound still narrows to
  // FLT_MAX.
  if (!(std::fabs(n.f) < kOverflow)) {
    r.fail_here(json::msg::invalid_value("floating point `" + json::to_compact(n.f) + "`",
                                         "a finite 32-bit float"));
  }
  return static_cast<float>(n.f);
}

// Null clears whatever `out` held before, so a reused record does not keep an old hue.
void read_hue(Reader& r, std::optional<float>& out) {
  if (r.read_null()) {
    out.reset();
    return;
  }
  out = read_finite_f32(r);
}

void read_color_hist(Reader& r, std::optional<std::vector<float>>& out) {
  if (r.read_null()) {
    out.reset();
    return;
  }
  // Starts from an empty vector even if `out` already held one. Null and an empty list stay
  // distinct: null leaves no histogram at all, while [] leaves one with no values.
  std::vector<float>& values = out.emplace();
  // Values are appended in list order, each through the same finite check as hue.
  r.read_seq("a sequence", [&](Seq& s) {
    while (s.next()) values.push_back(read_finite_f32(s.reader()));
  });
}

// The order of entries is part of the format: keys are written in it, and the positional form is
// read by it. Moving or inserting an entry therefore changes both. Only hue and color_hist need
// ReadWith; they have no writer of their own, since what was read is already finite.
struct ItemTable {
  static constexpr std::string_view name = "ExploreItem";
  static constexpr auto fields = field_table(
      field("id", &ExploreItem::id),
      field("path", &ExploreItem::path),
      field("name", &ExploreItem::name),
      field("thumb_path", &ExploreItem::thumb_path, Default()),
      field("width", &ExploreItem::width, Default()),
      field("height", &ExploreItem::height, Default()),
      field("size_bytes", &ExploreItem::size_bytes, Default()),
      field("content_hash", &ExploreItem::content_hash, Default()),
      field("hue", &ExploreItem::hue, Default(), ReadWith(read_hue)),
      field("color_hex", &ExploreItem::color_hex, Default()),
      field("color_hist", &ExploreItem::color_hist, Default(), ReadWith(read_color_hist)),
      field("created_at", &ExploreItem::created_at),
      field("updated_at", &ExploreItem::updated_at, Default()),
      field("source", &ExploreItem::source, Default()),
      field("source_url", &ExploreItem::source_url, Default()),
      field("client_id", &ExploreItem::client_id, Default()),
      field("project_id", &ExploreItem::project_id, Default()),
      field("collection_ids", &ExploreItem::collection_ids, Default()),
      field("tags", &ExploreItem::tags, Default()),
      field("caption", &ExploreItem::caption, Default()),
      field("category", &ExploreItem::category, Default()),
      field("mirror_status", &ExploreItem::mirror_status, Default()),
      field("mirror_key", &ExploreItem::mirror_key, Default()));
};

// shared_with_org is a plain bool beside optional neighbours, so it has no absent state in memory:
// a default-made collection holds false.
struct CollectionTable {
  static constexpr std::string_view name = "ExploreCollection";
  static constexpr auto fields = field_table(
      field("id", &ExploreCollection::id),
      field("name", &ExploreCollection::name),
      field("client_id", &ExploreCollection::client_id, Default()),
      field("project_id", &ExploreCollection::project_id, Default()),
      field("created_at", &ExploreCollection::created_at),
      field("updated_at", &ExploreCollection::updated_at, Default()),
      field("kind", &ExploreCollection::kind, Default()),
      field("query", &ExploreCollection::query, Default()),
      field("shared_with_org", &ExploreCollection::shared_with_org, Default()),
      field("description", &ExploreCollection::description, Default()));
};

// Here `query` is a plain string without Default(), unlike the optional field of the same name in
// the collection table.
struct SavedSearchTable {
  static constexpr std::string_view name = "ExploreSavedSearch";
  static constexpr auto fields = field_table(
      field("id", &ExploreSavedSearch::id),
      field("name", &ExploreSavedSearch::name),
      field("query", &ExploreSavedSearch::query),
      field("client_id", &ExploreSavedSearch::client_id, Default()),
      field("project_id", &ExploreSavedSearch::project_id, Default()),
      field("created_at", &ExploreSavedSearch::created_at));
};

// None of the four entries carries Default(), not even `version`, although the struct gives it an
// initial value of 2. The three lists hold the records described by the tables above.
struct VaultTable {
  static constexpr std::string_view name = "ExploreVault";
  static constexpr auto fields = field_table(
      field("version", &ExploreVault::version),
      field("items", &ExploreVault::items),
      field("collections", &ExploreVault::collections),
      field("saved_searches", &ExploreVault::saved_searches));
};

}  // namespace

}  // namespace zorv::explore

namespace zorv::json {

using explore::ExploreCollection;
using explore::ExploreItem;
using explore::ExploreSavedSearch;
using explore::ExploreVault;

// The tables are local to this source file and the header declares only the hooks, so a table can
// change without touching the header.
void Describe<ExploreItem>::read_json(Reader& r, ExploreItem& out) {
  read_table<explore::ItemTable>(r, out);
}
// Uses the reader's own table, so a field added there is read and written together.
void Describe<ExploreItem>::write_json(Writer& w, const ExploreItem& v) {
  write_table<explore::ItemTable>(w, v);
}
void Describe<ExploreCollection>::read_json(Reader& r, ExploreCollection& out) {
  read_table<explore::CollectionTable>(r, out);
}
void Describe<ExploreCollection>::write_json(Writer& w, const ExploreCollection& v) {
  write_table<explore::CollectionTable>(w, v);
}
void Describe<ExploreSavedSearch>::read_json(Reader& r, ExploreSavedSearch& out) {
  read_table<explore::SavedSearchTable>(r, out);
}
void Describe<ExploreSavedSearch>::write_json(Writer& w, const ExploreSavedSearch& v) {
  write_table<explore::SavedSearchTable>(w, v);
}
// The vault's hooks work like the others, with the table of the whole document.
void Describe<ExploreVault>::read_json(Reader& r, ExploreVault& out) {
  read_table<explore::VaultTable>(r, out);
}
void Describe<ExploreVault>::write_json(Writer& w, const ExploreVault& v) {
  write_table<explore::VaultTable>(w, v);
}

}  // namespace zorv::json
