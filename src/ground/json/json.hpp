#pragma once
// zorv::json: the strict JSON record layer. Every record of the system (settings, registry, chat
// records, journals, ...) is read and written through it, so all of them share one set of rules,
// one set of error texts and one float and string format.
//
// ---------------------------------------------------------------------------------------------
// Describing a record: once, as a field table next to the struct
// ---------------------------------------------------------------------------------------------
//   struct BudgetCaps {
//     std::optional<double> workspace_usd_30d;
//     std::optional<double> project_usd_30d;
//   };
//   template <> struct zorv::json::Describe<BudgetCaps> {
//     static constexpr std::string_view name = "BudgetCaps";          // "struct BudgetCaps"
//     static constexpr auto fields = field_table(                   // declaration order
//         field("workspace_usd_30d", &BudgetCaps::workspace_usd_30d, Default()),
//         field("project_usd_30d", &BudgetCaps::project_usd_30d, Default()));
//   };
//
// The struct must be default-constructible; readers fill a fresh value and assign every field
// (read, defaulted or absent), so member initialisers never leak into a read record.
//
// Field policies (any order after the member pointer):
//   field("id", &Project::id)                   plain: a missing key fails ("missing field `id`"),
//                                               and so does an array that ends before it ("invalid
//                                               length 3, expected struct Project with 13
//                                               elements").
//   field("cover", &Project::cover)             plain std::optional: missing key or null reads as
//                                               absent; a short array still fails; written as null.
//   field("theme", &Settings::theme, Default("light"))
//                                               missing key and short array both give the value.
//   field("theme", &Settings::theme, Default(default_theme))    ... or call a function (a lambda
//                                               works too): Default([] { return BudgetCaps{}; }).
//   field("talent_ids", &Project::talent_ids, Default())        value-initialised: empty, 0, false,
//                                               absent for an optional.
//   field("x", &R::x, KeyDefault(4))            only a missing key takes 4; a short array fails.
//   field("x", &R::x, TailDefault(4))           only a short array takes 4; a missing key fails.
//   field("avatar", &Org::avatar, OmitWhenAbsent())             optional left out when absent
//                                               (plain optionals are written as null).
//   field("tags", &R::tags, OmitWhen([](const auto& v) { return v.empty(); }))
//                                               left out whenever the predicate holds.
//   field("style", &R::style, ReadWith(read_checked_style))     the value is read by the function
//                                               (void(Reader&, M&)) instead of by the type's own
//                                               reader; the other policies still apply.
// Unknown keys are skipped unless the table says otherwise:
//   static constexpr bool deny_unknown_keys = true;   // beside `name` and `fields`
// makes the object form refuse any key the table does not name ("unknown field `x`, expected
// `a` or `b`", at the position of a repeated key); the array form is unchanged.
// null is read as absent only by std::optional fields; for any other field null fails even when it
// has a default ("invalid type: null, expected a string").
//
// Field types: bool, std::string, std::uint8_t ... std::uint64_t, std::int8_t ... std::int64_t,
// float (read as the nearest f32, written in its shortest f32 form: 0.7f is "0.7"), double,
// std::optional<T>, std::vector<T>, std::map<std::string, T> (a repeated key keeps its last
// value), nlohmann::json (a free value: any JSON, null included; objects key-sorted), described
// records, described string enums and hand-written types, nested freely.
//
// String enums: a name table.
//   enum class Transport { Http, Stdio };
//   template <> struct zorv::json::Describe<Transport> {
//     static constexpr std::pair<Transport, std::string_view> variants[] = {
//         {Transport::Http, "http"}, {Transport::Stdio, "stdio"}};
//   };
// Reads "http" (or the one-key form {"http": null}); "HTTP" fails with "unknown variant `HTTP`,
// expected `http` or `stdio`". Written as the name.
//
// Hand-written readers and writers (the escape hatch), for records the table cannot express.
// Describe<T> may give either hook or both; a hook wins over the table, and a record with a field
// table keeps read_fields / write_fields for its hooks:
//   template <> struct zorv::json::Describe<Special> {
//     static void read_json(Reader& r, Special& out);    // `out` is freshly default-constructed
//     static void write_json(Writer& w, const Special& v);
//   };
// They work through the same reader, so positions and error texts stay consistent. Examples:
//   // Internally tagged by "type": {"type": "text", "text": "hi"} or {"type": "image", ...}
//   static void read_json(Reader& r, Part& out) {
//     static constexpr std::string_view kinds[] = {"text", "image"};
//     Tagged t = read_tagged(r, "type", kinds, "internally tagged enum Part");
//     if (t.variant == 0) read_buffered(t.content, out.text.emplace());    // TextPart record
//     else read_buffered(t.content, out.image.emplace());                  // ImagePart record
//   }
//   static void write_json(Writer& w, const Part& p) {
//     w.begin_object(); w.key("type"); w.write_string(p.text ? "text" : "image");
//     if (p.text) write_fields(w, *p.text); else write_fields(w, *p.image);
//     w.end_object();
//   }
//   // One-key-object enum: "none" or {"path": "/a/b"}
//   static void read_json(Reader& r, Source& out) {
//     static constexpr std::string_view names[] = {"none", "path"};
//     r.read_enum(names, [&](std::size_t i, VariantAccess& v) {
//       if (i == 0) v.unit(); else read(v.payload(), out.path.emplace());
//     });
//   }
//   // Quirky array form (["name"] only), the object form by the table; only the reader is
//   // hand-written, the table still writes.
//   static void read_json(Reader& r, Named& out) {
//     r.read_struct("struct Named",
//         [&](Seq& s) { if (!s.next()) fail(msg::invalid_length(0, "a one-element array"));
//                       read(s.reader(), out.name); },
//         [&](Map& m) { read_fields(m, out); });
//   }
// Inside a hand-written reader: fail(text) raises an error that, when the source is text, takes
// the position of the enclosing array or object (as the table's missing-field errors do);
// r.fail_here(text) takes the reader's current position (use it right after reading a scalar).
// A Map's value must be taken with m.value() or m.skip_value() before the next m.next_key().
// Never catch the reader's failures: they are exceptions that end the whole read.
//
// A field table kept out of the header (for large records, so that the header holds
// declarations only): the header's Describe<T> declares read_json and write_json, and the .cpp
// holds a table struct shaped as a Describe would be (`name`, `fields`) and defines the hooks
// with read_table / write_table, which follow the table's rules exactly:
//   // item.hpp
//   template <> struct zorv::json::Describe<Item> {
//     static void read_json(Reader& r, Item& out);
//     static void write_json(Writer& w, const Item& v);
//   };
//   // item.cpp
//   struct ItemTable {
//     static constexpr std::string_view name = "Item";
//     static constexpr auto fields = field_table(field("id", &Item::id), ...);
//   };
//   void Describe<Item>::read_json(Reader& r, Item& out) { read_table<ItemTable>(r, out); }
//   void Describe<Item>::write_json(Writer& w, const Item& v) { write_table<ItemTable>(w, v); }
// A Describe specialisation must be visible wherever its type is read or written: put it in the
// record's header, right after the struct.
//
// ---------------------------------------------------------------------------------------------
// Reading and writing
// ---------------------------------------------------------------------------------------------
//   std::expected<Settings, JsonError> s = json::from_text<Settings>(text);   // also from_bytes,
//   Settings s = json::from_text_or_throw<Settings>(text);  // from_value; _or_throw: AppError json
//   std::string file = json::to_pretty(s);     // 2-space indent, ": ", no final newline
//   std::string line = json::to_compact(s);    // no white space
//   nlohmann::json v = json::to_value(s);      // JSON-value form: keys in ascending byte order
// Rules shared by every reader: after white space, '{' starts the object form and '[' the array
// form (fields in declaration order); unknown keys are skipped (or refused, by the table's
// deny_unknown_keys); a repeated key fails inside a
// record; integers never read fractions or exponents and are range-checked; input must be valid
// UTF-8 (a byte-order mark is refused); nesting deeper than 127 arrays/objects fails ("recursion
// limit exceeded"), also inside skipped values; only white space may follow the value. Error texts
// and positions are fixed word for word (tests/json/json_read_test.cpp lists them); from text they
// end with " at line L column C" (column: bytes consumed on that line where the reader stopped),
// from a parsed value they carry no position.
// Writers never fail: non-finite floats are written as null, floats keep ".0" when whole (1.0),
// invalid UTF-8 in strings is written as U+FFFD.
//
// Free JSON values: json::parse_value(text) (same syntax rules, repeated keys: last wins),
// json::dump_compact / dump_pretty (nlohmann::json key-sorted, ordered_json in insertion order),
// json::json_equal (1 and 1.0 differ, object key order does not matter; nlohmann's == says
// 1 == 1.0). `using nlohmann::json;` hides this namespace: write zorv::json:: in such files.
//
// Threads: all functions are reentrant; a Reader or Writer belongs to one read or write.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::json {

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// A reading failure. `line` is 0 when there is no position (read from a parsed value).
struct JsonError {
  std::string text;        // the message without position, e.g. "missing field `id`"
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes consumed on that line
  // text, then " at line L column C" when there is a position.
  std::string message() const;
  // The Json variant of AppError, carrying message().
  AppError to_app_error() const;
  bool operator==(const JsonError&) const = default;
};

// Raises a reading error without a position; the enclosing array or object of a text source gives
// it one. For hand-written readers.
[[noreturn]] void fail(std::string text);

// The texts of the reading errors, for hand-written readers.
namespace msg {
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// The found value as the texts above name it: "string \"x\"", "integer `5`", "sequence", "map".
std::string found(const nlohmann::json& value);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "unknown field `k`, expected ..." worded as unknown_variant.
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
}  // namespace msg

// ---------------------------------------------------------------------------------------------
// Reader: the cursor every reader works through (text, parsed value or buffered content)
// ---------------------------------------------------------------------------------------------

// A non-owning reference to a callable; valid while the callable lives.
template <class Sig> class FnRef;
template <class R, class... A> class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A JSON number as read: non-negative integer, negative integer or float.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float
};

class Reader;
class Buffered;

// The elements of an array being read.
class Seq {
 public:
  // True when another element follows; read it next through reader().
  bool next();
  Reader& reader() { return r_; }
  // Elements taken so far.
  std::size_t count() const { return count_; }

 private:
  friend class Reader;
  explicit Seq(Reader& r) : r_(r) {}
  Reader& r_;
  std::size_t count_ = 0;
  bool first_ = true;
  const void* node_ = nullptr;
};

// The entries of an object being read.
class Map {
 public:
  // True when another key follows; `key` stays valid until the next call on this reader.
  bool next_key(std::string_view& key);
  // The reader, positioned at the value of the key just read.
  Reader& value();
  void skip_value();
  Reader& reader() { return r_; }

 private:
  friend class Reader;
  explicit Map(Reader& r) : r_(r) {}
  Reader& r_;
  std::size_t count_ = 0;
  bool first_ = true;
  const void* node_ = nullptr;
  const void* pending_ = nullptr;
  alignas(std::max_align_t) unsigned char iter_[16] = {};
};

// The content of an enum variant being read (see Reader::read_enum).
class VariantAccess {
 public:
  // The variant carries nothing: the name alone, or {"name": null}.
  void unit();
  // The variant's value, from {"name": value}; `kind` names what a bare "name" lacked.
  Reader& payload(std::string_view kind = "newtype variant");

 private:
  friend class Reader;
  VariantAccess(Reader& r, bool has_payload) : r_(r), has_payload_(has_payload) {}
  Reader& r_;
  bool has_payload_;
  bool taken_ = false;
};

class Reader {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader() = default;

  // Kind of the next value without consuming it; Invalid when no value starts there.
  virtual Kind peek() = 0;
  virtual bool read_bool() = 0;
  // A string; `expected` names the wanted kind in the type error. The view stays valid until the
  // next call on this reader.
  virtual std::string_view read_str(std::string_view expected) = 0;
  void read_string(std::string& out) { out.assign(read_str("a string")); }
  // Any number, unconverted; `expected` as above.
  virtual Number read_number(std::string_view expected) = 0;
  // Consumes a null and returns true; otherwise consumes nothing.
  virtual bool read_null() = 0;
  // Any value as a free JSON value (repeated keys: last wins).
  virtual void read_any(nlohmann::json& out) = 0;
  // Skips one value (syntax still checked).
  virtual void skip() = 0;
  // Captures one value as buffered content (order, repeated keys and number kinds kept).
  virtual Buffered buffer() = 0;

  // Containers: `expected` names the record or type for the type error on other values.
  virtual void read_seq(std::string_view expected, FnRef<void(Seq&)> body) = 0;
  virtual void read_map(std::string_view expected, FnRef<void(Map&)> body) = 0;
  // A record: the array form goes to `seq`, the object form to `map`.
  virtual void read_struct(std::string_view expected, FnRef<void(Seq&)> seq,
                           FnRef<void(Map&)> map) = 0;
  // An enum by name: "name" or {"name": payload}. Calls `body` with the index of the name in
  // `names` and returns it; an unknown name fails with "unknown variant".
  virtual std::size_t read_enum(std::span<const std::string_view> names,
                                FnRef<void(std::size_t, VariantAccess&)> body) = 0;

  // Raises an error at the reader's current position (none for a parsed value).
  [[noreturn]] void fail_here(std::string text);

  // Integers with range checks, floats (integers accepted); `expected` is the type name ("u8").
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  double read_f64();
  float read_f32();

 protected:
  Reader() = default;
  virtual bool seq_next(Seq& s) = 0;
  virtual bool map_next_key(Map& m, std::string_view& key) = 0;
  virtual void map_value(Map& m) = 0;
  virtual void map_skip_value(Map& m) = 0;
  virtual void variant_unit(VariantAccess& v) = 0;
  virtual void variant_payload(VariantAccess& v, std::string_view kind) = 0;
  // Throws the error of fail_here.
  virtual void raise_here(std::string text) = 0;

  // Access for the implementations.
  static Seq make_seq(Reader& r) { return Seq(r); }
  static Map make_map(Reader& r) { return Map(r); }
  static VariantAccess make_variant(Reader& r, bool has_payload) {
    return VariantAccess(r, has_payload);
  }
  static std::size_t& seq_count(Seq& s) { return s.count_; }
  static bool& seq_first(Seq& s) { return s.first_; }
  static const void*& seq_node(Seq& s) { return s.node_; }
  static std::size_t& map_count(Map& m) { return m.count_; }
  static bool& map_first(Map& m) { return m.first_; }
  static const void*& map_node(Map& m) { return m.node_; }
  static const void*& map_pending(Map& m) { return m.pending_; }
  static void* map_iter(Map& m) { return m.iter_; }
  static bool variant_has_payload(const VariantAccess& v) { return v.has_payload_; }
  static bool& variant_taken(VariantAccess& v) { return v.taken_; }

  friend class Seq;
  friend class Map;
  friend class VariantAccess;
};

// One JSON value captured as read: key order, repeated keys and number kinds kept. Reading from it
// follows the rules of buffered content: no positions of its own.
namespace detail {
struct BufferedAccess;
}
class Buffered {
 public:
  struct Node;
  Buffered();  // holds null
  const Node& root() const { return *root_; }

 private:
  friend struct detail::BufferedAccess;
  std::shared_ptr<Node> root_;
};

// Runs `body` with a reader over buffered content. Errors have no position of their own; inside
// another read they take the position of the enclosing array or object of a text source.
void read_from_buffered(const Buffered& content, FnRef<void(Reader&)> body);

// An internally tagged record: the value of key `tag` names the variant (its index in `names`),
// the other entries are kept as buffered content (in the array form: the first element is the
// tag, the rest the content). `expecting` reads "internally tagged enum Name".
struct Tagged {
  std::size_t variant = 0;
  Buffered content;
};
Tagged read_tagged(Reader& r, std::string_view tag, std::span<const std::string_view> names,
                   std::string_view expecting);

// ---------------------------------------------------------------------------------------------
// Writer: the sink every writer works through (pretty text, compact text or JSON value)
// ---------------------------------------------------------------------------------------------

class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  virtual ~Writer() = default;

  virtual void write_null() = 0;
  virtual void write_bool(bool v) = 0;
  virtual void write_u64(std::uint64_t v) = 0;
  virtual void write_i64(std::int64_t v) = 0;
  virtual void write_f64(double v) = 0;  // non-finite: null
  virtual void write_f32(float v) = 0;   // shortest f32 form; the JSON value holds double(v)
  virtual void write_string(std::string_view v) = 0;  // invalid UTF-8 becomes U+FFFD
  virtual void write_any(const nlohmann::json& v) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;

 protected:
  Writer() = default;
};

// ---------------------------------------------------------------------------------------------
// Record description
// ---------------------------------------------------------------------------------------------

template <class T> struct Describe;  // specialise for each record, string enum or special type

struct ValueInit {};

// Missing key and short array both take the value (or the function's result).
template <class V = ValueInit> struct Default {
  constexpr Default() = default;
  constexpr explicit Default(V v) : value(v) {}
  V value{};
};
Default() -> Default<ValueInit>;
template <class V> Default(V) -> Default<V>;

// Only a missing key takes the value; a short array ending before the field fails.
template <class V = ValueInit> struct KeyDefault {
  constexpr KeyDefault() = default;
  constexpr explicit KeyDefault(V v) : value(v) {}
  V value{};
};
KeyDefault() -> KeyDefault<ValueInit>;
template <class V> KeyDefault(V) -> KeyDefault<V>;

// Only a short array takes the value; a missing key fails.
template <class V = ValueInit> struct TailDefault {
  constexpr TailDefault() = default;
  constexpr explicit TailDefault(V v) : value(v) {}
  V value{};
};
TailDefault() -> TailDefault<ValueInit>;
template <class V> TailDefault(V) -> TailDefault<V>;

// An optional field is left out when absent (instead of being written as null).
struct OmitWhenAbsent {};

// The field is left out whenever `pred(member)` holds.
template <class P> struct OmitWhen {
  constexpr explicit OmitWhen(P p) : pred(p) {}
  P pred;
};
template <class P> OmitWhen(P) -> OmitWhen<P>;

// The field's value is read by `fn(reader, member)` instead of by its type's reader.
template <class F> struct ReadWith {
  constexpr explicit ReadWith(F f) : fn(f) {}
  F fn;
};
template <class F> ReadWith(F) -> ReadWith<F>;

// True for a holder that stands for std::optional<T> (has_value, reset, emplace, operator*):
// read and written as an optional is, and allowed with OmitWhenAbsent. Specialise it beside
// the holder.
template <class T> inline constexpr bool kOptionalLike = false;

namespace detail {
struct NoDefault {};
struct NoOmit {};
struct NoReadWith {};
template <class T> inline constexpr bool is_optional_v = kOptionalLike<T>;
template <class T> inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T> inline constexpr bool is_vector_v = false;
template <class T, class A> inline constexpr bool is_vector_v<std::vector<T, A>> = true;
template <class T> inline constexpr bool is_string_map_v = false;
template <class T, class C, class A>
inline constexpr bool is_string_map_v<std::map<std::string, T, C, A>> = true;
template <class T> inline constexpr bool always_false_v = false;
}  // namespace detail

template <class T, class M, class KD = detail::NoDefault, class TD = detail::NoDefault,
          class O = detail::NoOmit, class RW = detail::NoReadWith>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  KD key_default{};
  TD tail_default{};
  O omit{};
  RW read_with{};
};

namespace detail {
template <class T, class M, class KD, class TD, class O, class RW>
constexpr auto with_policies(Field<T, M, KD, TD, O, RW> f) {
  return f;
}
template <class T, class M, class KD, class TD, class O, class RW, class V, class... Rest>
constexpr auto with_policies(Field<T, M, KD, TD, O, RW> f, Default<V> d, Rest... rest) {
  return with_policies(
      Field<T, M, Default<V>, Default<V>, O, RW>{f.key, f.member, d, d, f.omit, f.read_with},
      rest...);
}
template <class T, class M, class KD, class TD, class O, class RW, class V, class... Rest>
constexpr auto with_policies(Field<T, M, KD, TD, O, RW> f, KeyDefault<V> d, Rest... rest) {
  return with_policies(Field<T, M, KeyDefault<V>, TD, O, RW>{f.key, f.member, d, f.tail_default,
                                                             f.omit, f.read_with},
                       rest...);
}
template <class T, class M, class KD, class TD, class O, class RW, class V, class... Rest>
constexpr auto with_policies(Field<T, M, KD, TD, O, RW> f, TailDefault<V> d, Rest... rest) {
  return with_policies(Field<T, M, KD, TailDefault<V>, O, RW>{f.key, f.member, f.key_default, d,
                                                              f.omit, f.read_with},
                       rest...);
}
template <class T, class M, class KD, class TD, class O, class RW, class... Rest>
constexpr auto with_policies(Field<T, M, KD, TD, O, RW> f, OmitWhenAbsent o, Rest... rest) {
  static_assert(is_optional_v<M>, "OmitWhenAbsent needs a std::optional field");
  return with_policies(Field<T, M, KD, TD, OmitWhenAbsent, RW>{f.key, f.member, f.key_default,
                                                               f.tail_default, o, f.read_with},
                       rest...);
}
template <class T, class M, class KD, class TD, class O, class RW, class P, class... Rest>
constexpr auto with_policies(Field<T, M, KD, TD, O, RW> f, OmitWhen<P> o, Rest... rest) {
  return with_policies(Field<T, M, KD, TD, OmitWhen<P>, RW>{f.key, f.member, f.key_default,
                                                            f.tail_default, o, f.read_with},
                       rest...);
}
template <class T, class M, class KD, class TD, class O, class RW, class F, class... Rest>
constexpr auto with_policies(Field<T, M, KD, TD, O, RW> f, ReadWith<F> rw, Rest... rest) {
  static_assert(std::is_invocable_v<const F&, Reader&, M&>, "ReadWith needs void(Reader&, M&)");
  return with_policies(
      Field<T, M, KD, TD, O, ReadWith<F>>{f.key, f.member, f.key_default, f.tail_default, f.omit,
                                          rw},
      rest...);
}
}  // namespace detail

// One entry of a record's field table: JSON key, member and policies (see the top of this file).
template <class T, class M, class... P>
constexpr auto field(std::string_view key, M T::*member, P... policies) {
  return detail::with_policies(Field<T, M>{key, member}, policies...);
}

// A record's field table: the fields side by side, read back by position. Not std::tuple: its
// constructors check every element against every argument at each of its nested levels, which
// for a table of 84 fields cost every file that includes the record's header seconds of compile
// time. This is an aggregate of one base per field.
namespace detail {
template <std::size_t I, class F> struct FieldSlot {
  F field;
};
template <class Seq, class... F> struct FieldTableBase;
template <std::size_t... I, class... F>
struct FieldTableBase<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
template <std::size_t I, class F> constexpr const F& slot_field(const FieldSlot<I, F>& s) {
  return s.field;
}
}  // namespace detail

template <class... F>
struct FieldTable : detail::FieldTableBase<std::index_sequence_for<F...>, F...> {
  static constexpr std::size_t size = sizeof...(F);
  template <std::size_t I> constexpr const auto& get() const { return detail::slot_field<I>(*this); }
};

namespace detail {
template <class... F, std::size_t... I>
constexpr FieldTable<F...> make_field_table(std::index_sequence<I...>, F... fields) {
  return FieldTable<F...>{{FieldSlot<I, F>{fields}...}};
}
}  // namespace detail

template <class... F> constexpr FieldTable<F...> field_table(F... fields) {
  return detail::make_field_table(std::index_sequence_for<F...>{}, fields...);
}

template <class T>
concept DescribedRecord = requires { Describe<T>::fields; };
template <class T>
concept DescribedEnum = requires { Describe<T>::variants; };
template <class T>
concept HasReadJson = requires(Reader& r, T& v) { Describe<T>::read_json(r, v); };
template <class T>
concept HasWriteJson = requires(Writer& w, const T& v) { Describe<T>::write_json(w, v); };

// ---------------------------------------------------------------------------------------------
// Record machinery (type-erased; the work happens in json_record.cpp)
// ---------------------------------------------------------------------------------------------

namespace detail {

struct FieldOps {
  std::string_view key;
  void (*read)(Reader&, void* obj);
  void (*write)(Writer&, const void* obj);
  bool (*omit)(const void* obj);         // null: always written
  void (*on_missing_key)(void* obj);     // null: a missing key fails
  void (*on_short)(void* obj);           // null: an array ending before the field fails
};

class RecordOps {
 public:
  RecordOps(std::string_view name, std::span<const FieldOps> fields, bool deny_unknown = false);
  std::span<const FieldOps> fields;
  bool deny_unknown;          // the object form refuses keys the table does not name
  std::string expecting;      // "struct Name"
  std::string expecting_seq;  // "struct Name with N elements"
  // Index of the field named `key`, or -1; `hint` is tried first (fields usually come in order).
  int find(std::string_view key, std::size_t hint) const;

 private:
  std::vector<std::uint16_t> slots_;
  std::size_t mask_ = 0;
};

void read_record(Reader& r, const RecordOps& ops, void* obj);
void read_record_seq(Seq& s, const RecordOps& ops, void* obj);
void read_record_map(Map& m, const RecordOps& ops, void* obj);
void write_record_fields(Writer& w, const RecordOps& ops, const void* obj);
void write_record(Writer& w, const RecordOps& ops, const void* obj);

template <class M, class D> void apply_default(const D& d, M& m) {
  using V = std::remove_cvref_t<decltype(d.value)>;
  if constexpr (std::is_same_v<V, ValueInit>) m = M{};
  else if constexpr (std::is_invocable_v<const V&>) m = d.value();
  else m = d.value;
}

// D holds the table: Describe<T>, or a table struct of read_table / write_table.
template <class T> inline constexpr bool is_field_table_v = false;
template <class... F> inline constexpr bool is_field_table_v<FieldTable<F...>> = true;

template <class D, std::size_t I> const auto& field_at() {
  static_assert(is_field_table_v<std::remove_cvref_t<decltype(D::fields)>>,
                "a record's fields are a json::field_table(...)");
  return D::fields.template get<I>();
}

}  // namespace detail

template <class T> void read(Reader& r, T& out);
template <class T> void write(Writer& w, const T& v);

namespace detail {

template <class D, class T, std::size_t I> FieldOps make_field_ops() {
  using F = std::remove_cvref_t<decltype(field_at<D, I>())>;
  using M = typename F::member_type;
  static_assert(std::is_same_v<typename F::record_type, T>, "field of another record");
  FieldOps ops{};
  ops.key = field_at<D, I>().key;
  if constexpr (std::is_same_v<decltype(F::read_with), NoReadWith>) {
    ops.read = [](Reader& r, void* obj) {
      ::zorv::json::read(r, static_cast<T*>(obj)->*(field_at<D, I>().member));
    };
  } else {
    ops.read = [](Reader& r, void* obj) {
      field_at<D, I>().read_with.fn(r, static_cast<T*>(obj)->*(field_at<D, I>().member));
    };
  }
  ops.write = [](Writer& w, const void* obj) {
    ::zorv::json::write(w, static_cast<const T*>(obj)->*(field_at<D, I>().member));
  };
  if constexpr (std::is_same_v<decltype(F::omit), OmitWhenAbsent>) {
    ops.omit = [](const void* obj) {
      return !(static_cast<const T*>(obj)->*(field_at<D, I>().member)).has_value();
    };
  } else if constexpr (!std::is_same_v<decltype(F::omit), NoOmit>) {
    ops.omit = [](const void* obj) {
      return static_cast<bool>(
          field_at<D, I>().omit.pred(static_cast<const T*>(obj)->*(field_at<D, I>().member)));
    };
  }
  if constexpr (!std::is_same_v<decltype(F::key_default), NoDefault>) {
    ops.on_missing_key = [](void* obj) {
      apply_default(field_at<D, I>().key_default, static_cast<T*>(obj)->*(field_at<D, I>().member));
    };
  } else if constexpr (is_optional_v<M>) {
    ops.on_missing_key = [](void* obj) {
      (static_cast<T*>(obj)->*(field_at<D, I>().member)).reset();
    };
  }
  if constexpr (!std::is_same_v<decltype(F::tail_default), NoDefault>) {
    ops.on_short = [](void* obj) {
      apply_default(field_at<D, I>().tail_default,
                    static_cast<T*>(obj)->*(field_at<D, I>().member));
    };
  }
  return ops;
}

template <class D> constexpr bool denies_unknown_keys() {
  if constexpr (requires { D::deny_unknown_keys; }) return D::deny_unknown_keys;
  else return false;
}

template <class D, class T, std::size_t... I>
const RecordOps& record_ops_impl(std::index_sequence<I...>) {
  static const std::array<FieldOps, sizeof...(I)> fields = {make_field_ops<D, T, I>()...};
  static const RecordOps ops(D::name, fields, denies_unknown_keys<D>());
  return ops;
}

// The record type of a table: that of its first field.
template <class D>
using table_record_t =
    typename std::remove_cvref_t<decltype(D::fields.template get<0>())>::record_type;

template <class D> const RecordOps& table_ops() {
  using Fields = std::remove_cvref_t<decltype(D::fields)>;
  return record_ops_impl<D, table_record_t<D>>(std::make_index_sequence<Fields::size>{});
}

template <class T> const RecordOps& record_ops() { return table_ops<Describe<T>>(); }

template <class E> std::span<const std::string_view> enum_names() {
  static const auto names = [] {
    constexpr std::size_t n = std::size(Describe<E>::variants);
    std::array<std::string_view, n> a{};
    for (std::size_t i = 0; i < n; ++i) a[i] = Describe<E>::variants[i].second;
    return a;
  }();
  return names;
}

template <class T> constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
  else if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
  else if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
  else return s ? "i64" : "u64";
}

// Free JSON values live in the .cpp files, where nlohmann::json is complete.
void write_json_value(Writer& w, const nlohmann::json& v);

}  // namespace detail

// Reads one value of T. Supported T: see the top of this file.
template <class T> void read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    r.read_string(out);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "use std::int8_t / std::uint8_t");
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), detail::int_name<T>()));
    } else {
      out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), detail::int_name<T>()));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    out = r.read_f32();
  } else if constexpr (std::is_same_v<T, double>) {
    out = r.read_f64();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    r.read_any(out);
  } else if constexpr (detail::is_optional_v<T>) {
    if (r.read_null()) {
      out.reset();
    } else {
      ::zorv::json::read(r, out.emplace());
    }
  } else if constexpr (detail::is_vector_v<T>) {
    out.clear();
    r.read_seq("a sequence", [&](Seq& s) {
      while (s.next()) {
        if constexpr (std::is_same_v<typename T::value_type, bool>) {
          bool b = false;
          ::zorv::json::read(r, b);
          out.push_back(b);
        } else {
          ::zorv::json::read(r, out.emplace_back());
        }
      }
    });
  } else if constexpr (detail::is_string_map_v<T>) {
    out.clear();
    r.read_map("a map", [&](Map& m) {
      std::string_view k;
      while (m.next_key(k)) {
        std::string key(k);
        typename T::mapped_type v{};
        ::zorv::json::read(m.value(), v);
        out.insert_or_assign(std::move(key), std::move(v));
      }
    });
  } else if constexpr (HasReadJson<T>) {
    Describe<T>::read_json(r, out);
  } else if constexpr (DescribedRecord<T>) {
    detail::read_record(r, detail::record_ops<T>(), &out);
  } else if constexpr (DescribedEnum<T>) {
    std::size_t i =
        r.read_enum(detail::enum_names<T>(), [](std::size_t, VariantAccess& v) { v.unit(); });
    out = Describe<T>::variants[i].first;
  } else {
    static_assert(detail::always_false_v<T>, "type has no JSON form: describe it");
  }
}

// Writes one value of T.
template <class T> void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.write_string(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) w.write_i64(v);
    else w.write_u64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.write_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.write_f64(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    detail::write_json_value(w, v);
  } else if constexpr (detail::is_optional_v<T>) {
    if (v) ::zorv::json::write(w, *v);
    else w.write_null();
  } else if constexpr (detail::is_vector_v<T>) {
    w.begin_array();
    for (const auto& e : v) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        ::zorv::json::write(w, static_cast<bool>(e));
      } else {
        ::zorv::json::write(w, e);
      }
    }
    w.end_array();
  } else if constexpr (detail::is_string_map_v<T>) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      ::zorv::json::write(w, e);
    }
    w.end_object();
  } else if constexpr (HasWriteJson<T>) {
    Describe<T>::write_json(w, v);
  } else if constexpr (DescribedRecord<T>) {
    detail::write_record(w, detail::record_ops<T>(), &v);
  } else if constexpr (DescribedEnum<T>) {
    for (const auto& [e, name] : Describe<T>::variants) {
      if (e == v) return w.write_string(name);
    }
    w.write_null();  // a value outside the table (a bad cast) has no name
  } else {
    static_assert(detail::always_false_v<T>, "type has no JSON form: describe it");
  }
}

// The object form of a described record inside a hand-written reader (Map of read_struct) and
// its array form (Seq), with the table's rules.
template <DescribedRecord T> void read_fields(Map& m, T& out) {
  detail::read_record_map(m, detail::record_ops<T>(), &out);
}
template <DescribedRecord T> void read_elements(Seq& s, T& out) {
  detail::read_record_seq(s, detail::record_ops<T>(), &out);
}
// The keys and values of a described record inside an object the caller opened.
template <DescribedRecord T> void write_fields(Writer& w, const T& v) {
  detail::write_record_fields(w, detail::record_ops<T>(), &v);
}
// A record by a field table kept in a .cpp file (see "A field table kept out of the header").
template <class Table, class T> void read_table(Reader& r, T& out) {
  static_assert(std::is_same_v<detail::table_record_t<Table>, T>, "table of another record");
  detail::read_record(r, detail::table_ops<Table>(), &out);
}
template <class Table, class T> void write_table(Writer& w, const T& v) {
  static_assert(std::is_same_v<detail::table_record_t<Table>, T>, "table of another record");
  detail::write_record(w, detail::table_ops<Table>(), &v);
}
// Reads T from buffered content (see read_tagged).
template <class T> void read_buffered(const Buffered& content, T& out) {
  read_from_buffered(content, [&](Reader& r) { ::zorv::json::read(r, out); });
}

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

namespace detail {
// Run `body` over a reader of the source and check what follows; the error, if any.
std::optional<JsonError> run_text(std::string_view text, FnRef<void(Reader&)> body);
std::optional<JsonError> run_value(const nlohmann::json& value, FnRef<void(Reader&)> body);
std::string run_text_writer(bool pretty, FnRef<void(Writer&)> body);
void run_value_writer(nlohmann::json& out, FnRef<void(Writer&)> body);
[[noreturn]] void throw_app_error(const JsonError& e);
}  // namespace detail

// Reads a whole T from JSON text; only white space may follow it.
template <class T> [[nodiscard]] std::expected<T, JsonError> from_text(std::string_view text) {
  std::expected<T, JsonError> result(std::in_place);
  if (auto err = detail::run_text(text, [&](Reader& r) { ::zorv::json::read(r, *result); })) {
    return std::unexpected(std::move(*err));
  }
  return result;
}

// Same rules as from_text; the bytes must be UTF-8.
template <class T>
[[nodiscard]] std::expected<T, JsonError> from_bytes(std::span<const std::uint8_t> bytes) {
  return from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
template <class T>
[[nodiscard]] std::expected<T, JsonError> from_bytes(std::span<const std::byte> bytes) {
  return from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads a T from a parsed value (errors without position).
template <class T>
[[nodiscard]] std::expected<T, JsonError> from_value(const nlohmann::json& value) {
  std::expected<T, JsonError> result(std::in_place);
  if (auto err = detail::run_value(value, [&](Reader& r) { ::zorv::json::read(r, *result); })) {
    return std::unexpected(std::move(*err));
  }
  return result;
}

// Throwing forms: AppError of kind json ("json: <message>").
template <class T> T from_text_or_throw(std::string_view text) {
  auto r = from_text<T>(text);
  if (!r) detail::throw_app_error(r.error());
  return std::move(*r);
}
template <class T> T from_bytes_or_throw(std::span<const std::uint8_t> bytes) {
  auto r = from_bytes<T>(bytes);
  if (!r) detail::throw_app_error(r.error());
  return std::move(*r);
}
template <class T> T from_value_or_throw(const nlohmann::json& value) {
  auto r = from_value<T>(value);
  if (!r) detail::throw_app_error(r.error());
  return std::move(*r);
}

// Pretty text: two spaces per level, ": " after keys, [] and {} when empty, no final newline.
template <class T> std::string to_pretty(const T& v) {
  return detail::run_text_writer(true, [&](Writer& w) { ::zorv::json::write(w, v); });
}
// Compact text: no white space.
template <class T> std::string to_compact(const T& v) {
  return detail::run_text_writer(false, [&](Writer& w) { ::zorv::json::write(w, v); });
}
// The JSON-value form (keys in ascending byte order; f32 fields hold double(value)).
template <class T, class J = nlohmann::json> J to_value(const T& v) {
  J out;
  detail::run_value_writer(out, [&](Writer& w) { ::zorv::json::write(w, v); });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Free JSON values
// ---------------------------------------------------------------------------------------------

// Parses any JSON value with the reader's syntax rules; a repeated key keeps its last value.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_value(std::string_view text);
// The same for readers that branch on nlohmann's discarded value: any failure gives a discarded
// value (is_discarded()) instead of an error.
nlohmann::json parse_value_or_discarded(std::string_view text);
nlohmann::ordered_json parse_ordered_value_or_discarded(std::string_view text);

// The same, keeping object keys in the order of the text (a repeated key keeps its first place and
// its last value). For outside text that is passed on as written: the nesting limit holds here
// too, so nothing that converts or writes the value afterwards recurses without bound.
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonError> parse_ordered_value(
    std::string_view text);

// Outside text (model events and replies, tool arguments and results, MCP and web answers):
// nlohmann's own syntax and numbers, so a value reads exactly as nlohmann::json::parse reads it,
// but the nesting limit of the readers above is checked first by a flat scan of the bytes. Text
// that nests deeper fails with nesting_limit_text() before any value is built, so nothing that
// copies, compares or walks the result recurses without bound. Every outside text goes through
// these four (or through parse_value, from_text and the other readers, which hold the same limit).
// A syntax error's text is valid UTF-8 of at most kParseErrorChars characters and "…", however
// the text that failed was made.
inline constexpr std::size_t kParseErrorChars = 300;
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_outside(std::string_view text);
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonError> parse_outside_ordered(
    std::string_view text);
// The same for readers that branch on nlohmann's discarded value.
nlohmann::json parse_outside_or_discarded(std::string_view text);
nlohmann::ordered_json parse_outside_ordered_or_discarded(std::string_view text);
// The value parse_outside_or_discarded gives, read by the strict reader in one pass over the
// bytes: for the many small texts of an event stream. nlohmann's readings are kept (a leading
// byte-order mark passed over, "-0" the integer 0); which failure it was, syntax or nesting,
// nesting_error tells.
nlohmann::json parse_outside_event_or_discarded(std::string_view text);
// The nesting check alone, for a parse with a callback: the error when `text` holds more than
// 127 arrays and objects inside one another (brackets inside strings do not count).
[[nodiscard]] std::optional<JsonError> nesting_error(std::string_view text);
// "recursion limit exceeded: more than 127 nested arrays and objects"
std::string nesting_limit_text();

// The compact text of pretty text that the writers wrote: the same bytes without the white space
// between tokens, so compact_of_pretty(to_pretty(v)) == to_compact(v), at the cost of one pass
// over the text instead of a second write of the value. Strings are kept as they stand; other
// text loses its white space outside strings and is not checked.
std::string compact_of_pretty(std::string_view pretty);

// Text of a free value with the writers' rules (floats, U+FFFD); nlohmann::json objects come out
// key-sorted, ordered_json objects in insertion order.
std::string dump_compact(const nlohmann::json& v);
std::string dump_pretty(const nlohmann::json& v);
std::string dump_compact(const nlohmann::ordered_json& v);
std::string dump_pretty(const nlohmann::ordered_json& v);

// Equality of free values as records use it: same type and content; numbers only within one kind
// (non-negative integer, negative integer, float), so 1 and 1.0 differ; key order ignored.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace zorv::json
