// Readers over parsed trees: nlohmann::json values (the parsed-value rules) and buffered content
// (the buffered-content rules, which keep repeated keys). Neither has positions; the two differ
// only in what they keep and in the text for an over-long array or object.

#include "json/json.hpp"

#include <new>

#include <nlohmann/json.hpp>

#include "json/internal/json_internal.hpp"

namespace zorv::json::detail {
namespace {

using Node = Buffered::Node;
using NKind = Buffered::Node::Kind;
using JObject = nlohmann::json::object_t;

// ---- adapters: what the reader needs of a tree ----

struct ValueTree {
  using T = nlohmann::json;
  using ObjIter = JObject::const_iterator;
  static constexpr bool kContent = false;

  // A discarded value reads as null, and a binary value reports Array here even though is_array()
  // is false for it.
  static Reader::Kind kind(const T& n) {
    switch (n.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: return Reader::Kind::Null;
      case nlohmann::json::value_t::boolean: return Reader::Kind::Bool;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float: return Reader::Kind::Number;
      case nlohmann::json::value_t::string: return Reader::Kind::String;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::binary: return Reader::Kind::Array;
      case nlohmann::json::value_t::object: return Reader::Kind::Object;
    }
    return Reader::Kind::Invalid;
  }
  static bool get_bool(const T& n) { return n.get<bool>(); }
  // The view points into the tree's own string, so it is valid only while the tree is alive and
  // unchanged.
  static std::string_view get_string(const T& n) { return n.get_ref<const std::string&>(); }
  static Number number(const T& n) {
    // The unsigned test has to come first because is_number_integer() is also true for unsigned
    // values. Without it, 18446744073709551615 would go through int64_t and come out as -1.
    if (n.is_number_unsigned()) return Number{Number::Kind::Unsigned, n.get<std::uint64_t>(), 0, 0};
    if (n.is_number_integer()) {
      auto i = n.get<std::int64_t>();
      // A signed integer that is not negative is reported as Unsigned, so a stored int64_t 5 and
      // uint64_t 5 look the same to callers, and Negative always carries a value below zero.
      if (i >= 0) return Number{Number::Kind::Unsigned, static_cast<std::uint64_t>(i), 0, 0};
      return Number{Number::Kind::Negative, 0, i, 0};
    }
    return Number{Number::Kind::Float, 0, 0, n.get<double>()};
  }
  static bool is_array(const T& n) { return n.is_array(); }
  static std::size_t array_size(const T& n) { return n.size(); }
  static const T& element(const T& n, std::size_t i) { return n.get_ref<const T::array_t&>()[i]; }
  static bool is_object(const T& n) { return n.is_object(); }
  static std::size_t object_size(const T& n) { return n.size(); }
  // Builds the iterator in raw storage supplied by the caller, which must be large and aligned
  // enough for ObjIter. The static_asserts in read_enum and in_map check the size.
  static void object_begin(const T& n, void* state) {
    new (state) ObjIter(n.get_ref<const JObject&>().begin());
  }
  // Needs a prior object_begin on the same state and the same object. At the end it returns false
  // and leaves key and value untouched; otherwise it hands out the current entry and steps past
  // it. The key is a view into the map entry, not a copy.
  static bool object_next(const T& n, void* state, std::string_view& key, const T*& value) {
    auto& it = *std::launder(static_cast<ObjIter*>(state));
    if (it == n.get_ref<const JObject&>().end()) return false;
    key = it->first;
    value = &it->second;
    ++it;
    return true;
  }
  static std::string unexpected(const T& n) {
    switch (n.type()) {
      case nlohmann::json::value_t::boolean:
        return n.get<bool>() ? "boolean `true`" : "boolean `false`";
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float: return unexpected_number(number(n));
      case nlohmann::json::value_t::string: return unexpected_string(get_string(n));
      case nlohmann::json::value_t::array: return "sequence";
      case nlohmann::json::value_t::binary: return "byte array";
      case nlohmann::json::value_t::object: return "map";
      // Covers null and discarded, in line with kind().
      default: return "null";
    }
  }
};

// Walks objects by index over two parallel vectors: keys[i] belongs to items[i], so the two must
// stay equal in length. Since nothing is looked up by key, repeated keys come out one by one in
// stored order.
struct ContentTree {
  using T = Node;
  using ObjIter = std::size_t;
  static constexpr bool kContent = true;

  static Reader::Kind kind(const T& n) {
    switch (n.kind) {
      case NKind::Null: return Reader::Kind::Null;
      case NKind::Bool: return Reader::Kind::Bool;
      case NKind::Unsigned:
      case NKind::Negative:
      case NKind::Float: return Reader::Kind::Number;
      case NKind::String: return Reader::Kind::String;
      case NKind::Array: return Reader::Kind::Array;
      case NKind::Object: return Reader::Kind::Object;
    }
    return Reader::Kind::Invalid;
  }
  static bool get_bool(const T& n) { return n.b; }
  static std::string_view get_string(const T& n) { return n.s; }
  // Anything that is neither Unsigned nor Negative is taken as Float, so callers must first know
  // that the node is a number. read_number checks this through kind().
  static Number number(const T& n) {
    if (n.kind == NKind::Unsigned) return Number{Number::Kind::Unsigned, n.u, 0, 0};
    if (n.kind == NKind::Negative) return Number{Number::Kind::Negative, 0, n.i, 0};
    return Number{Number::Kind::Float, 0, 0, n.f};
  }
  static bool is_array(const T& n) { return n.kind == NKind::Array; }
  static std::size_t array_size(const T& n) { return n.items.size(); }
  static const T& element(const T& n, std::size_t i) { return n.items[i]; }
  static bool is_object(const T& n) { return n.kind == NKind::Object; }
  static std::size_t object_size(const T& n) { return n.keys.size(); }
  static void object_begin(const T&, void* state) { new (state) ObjIter(0); }
  static bool object_next(const T& n, void* state, std::string_view& key, const T*& value) {
    auto& i = *std::launder(static_cast<ObjIter*>(state));
    if (i == n.keys.size()) return false;
    key = n.keys[i];
    value = &n.items[i];
    ++i;
    return true;
  }
  static std::string unexpected(const T& n) { return unexpected_node(n); }
};

// ---- conversions between trees ----

Node to_node(const nlohmann::json& v, int remaining) {
  // The budget `remaining` counts down the same way as remaining_ in TreeReader. With 2 left, an
  // array may still open and its elements are converted with 1 left; there a scalar passes, but a
  // further array or object throws.
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      n.kind = NKind::Bool;
      n.b = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      Number num = ValueTree::number(v);
      // Going through ValueTree::number gives the node the same sign rule as direct reading: a
      // signed 5 becomes Unsigned, -5 becomes Negative.
      n.kind = num.kind == Number::Kind::Unsigned   ? NKind::Unsigned
               : num.kind == Number::Kind::Negative ? NKind::Negative
                                                    : NKind::Float;
      n.u = num.u;
      n.i = num.i;
      n.f = num.f;
      break;
    }
    case nlohmann::json::value_t::string:
      n.kind = NKind::String;
      n.s = v.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      if (remaining <= 1) throw_unpositioned(code_text(Code::RecursionLimitExceeded));
      n.kind = NKind::Array;
      n.items.reserve(v.size());
      for (const auto& e : v) n.items.push_back(to_node(e, remaining - 1));
      break;
    case nlohmann::json::value_t::object:
      if (remaining <= 1) throw_unpositioned(code_text(Code::RecursionLimitExceeded));
      n.kind = NKind::Object;
      n.keys.reserve(v.size());
      n.items.reserve(v.size());
      for (const auto& [k, e] : v.items()) {
        // Key and value are pushed together so that both vectors keep matching indexes.
        n.keys.push_back(k);
        n.items.push_back(to_node(e, remaining - 1));
      }
      break;
    case nlohmann::json::value_t::binary:
      n.kind = NKind::Array;
      // Bytes are widened to one Unsigned node each, so the two bytes 1 and 255 become the array
      // [1, 255].
      for (auto byte : v.get_binary()) {
        Node b;
        b.kind = NKind::Unsigned;
        b.u = byte;
        n.items.push_back(std::move(b));
      }
      break;
    // Null and discarded values leave the node as default-constructed.
    default: break;
  }
  return n;
}

// Content is never deeper than the limit it was read under, so recursion is bounded.
void to_json(const Node& n, nlohmann::json& out) {
  // Each case assigns `out` as a whole before filling it, so nothing from an earlier value
  // survives. The object case relies on this when a key repeats: for {"a":[1],"a":2} the second
  // pass gets the existing entry and replaces the array with 2.
  switch (n.kind) {
    case NKind::Null: out = nullptr; break;
    case NKind::Bool: out = n.b; break;
    case NKind::Unsigned: out = n.u; break;
    case NKind::Negative: out = n.i; break;
    case NKind::Float: out = n.f; break;
    case NKind::String: out = n.s; break;
    case NKind::Array: {
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      arr.reserve(n.items.size());
      // The element is created in place as null and then filled through the returned reference,
      // which avoids building a subtree and moving it in.
      for (const auto& e : n.items) to_json(e, arr.emplace_back());
      break;
    }
    case NKind::Object: {
      out = nlohmann::json::object();
      auto& obj = out.get_ref<JObject&>();
      for (std::size_t i = 0; i < n.keys.size(); ++i) {
        to_json(n.items[i], obj[n.keys[i]]);  // a repeated key keeps its last value
      }
      break;
    }
  }
}

// True when `v` nests more than `limit` arrays/objects deep (stops looking past the limit).
bool deeper_than(const nlohmann::json& v, int limit) {
  // Scalars are ruled out before the limit is looked at, so a scalar sitting exactly at the limit
  // is fine. For [[1]], limit 2 gives false, while limit 1 reaches the inner array with 0 left and
  // gives true.
  if (!v.is_array() && !v.is_object()) return false;
  if (limit <= 0) return true;
  for (const auto& e : v) {
    if (deeper_than(e, limit - 1)) return true;
  }
  return false;
}

// ---- the reader ----

template <class Tree> class TreeReader final : public Reader {
  using T = typename Tree::T;

 public:
  // Keeps only a pointer, so the tree must outlive the reader and any string views taken from it.
  explicit TreeReader(const T& root) : cur_(&root) {}

  Kind peek() override { return Tree::kind(*cur_); }

  bool read_bool() override {
    if (Tree::kind(*cur_) != Kind::Bool) invalid_type("a boolean");
    return Tree::get_bool(*cur_);
  }

  std::string_view read_str(std::string_view expected) override {
    if (Tree::kind(*cur_) != Kind::String) invalid_type(expected);
    return Tree::get_string(*cur_);
  }

  Number read_number(std::string_view expected) override {
    if (Tree::kind(*cur_) != Kind::Number) invalid_type(expected);
    return Tree::number(*cur_);
  }

  // Nothing is consumed on either result, so after false the same value can still be read as
  // another type.
  bool read_null() override { return Tree::kind(*cur_) == Kind::Null; }

  void read_any(nlohmann::json& out) override {
    if constexpr (Tree::kContent) {
      to_json(*cur_, out);
    } else {
      // The limit is remaining_ - 1 to agree with enter(). With remaining_ at 3, two nested
      // containers could still be entered and the third would throw, and deeper_than(v, 2) is true
      // from three levels on.
      if (deeper_than(*cur_, remaining_ - 1)) {
        throw_unpositioned(code_text(Code::RecursionLimitExceeded));
      }
      out = *cur_;
    }
  }

  // There is no input to move past: cur_ is set anew when the enclosing sequence or map hands out
  // its next value.
  void skip() override {}

  Buffered buffer() override {
    if constexpr (Tree::kContent) {
      return BufferedAccess::make(*cur_);
    } else {
      // The conversion copies the whole subtree and may throw the recursion error, as it runs on
      // the depth budget left at this point.
      return BufferedAccess::make(to_node(*cur_, remaining_));
    }
  }

  void read_seq(std::string_view expected, FnRef<void(Seq&)> body) override {
    if (!Tree::is_array(*cur_)) invalid_type(expected);
    in_seq(body);
  }

  void read_map(std::string_view expected, FnRef<void(Map&)> body) override {
    if (!Tree::is_object(*cur_)) invalid_type(expected);
    in_map(body);
  }

  void read_struct(std::string_view expected, FnRef<void(Seq&)> seq,
                   FnRef<void(Map&)> map) override {
    // A struct may come as an array, read by position, or as an object, read by key; the shape of
    // the value picks the callback.
    if (Tree::is_array(*cur_)) return in_seq(seq);
    if (Tree::is_object(*cur_)) return in_map(map);
    invalid_type(expected);
  }

  // Accepts a plain string naming the variant, or an object with one key that names it and whose
  // value is the payload. The body gets the index into `names`, which is also returned.
  std::size_t read_enum(std::span<const std::string_view> names,
                        FnRef<void(std::size_t, VariantAccess&)> body) override {
    const T& node = *cur_;
    std::string_view name;
    const T* payload = nullptr;
    if (Tree::kind(node) == Kind::String) {
      name = Tree::get_string(node);
    } else if (Tree::is_object(node)) {
      alignas(std::max_align_t) unsigned char state[16];
      static_assert(sizeof(typename Tree::ObjIter) <= sizeof state);
      Tree::object_begin(node, state);
      // The size is tested first, so an empty object and one with two entries both fail. In
      // buffered content a repeated key counts twice, so {"A":1,"A":2} is rejected too.
      if (Tree::object_size(node) != 1 || !Tree::object_next(node, state, name, payload)) {
        fail(msg::invalid_value("map", "map with a single key"));
      }
    } else {
      invalid_type("string or map");
    }
    // names.size() stands for "not found". The loop does not stop at a match, so if a name were
    // listed twice the later index would win.
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) index = i;
    }
    if (index == names.size()) fail(msg::unknown_variant(name, names));
    VariantAccess v = make_variant(*this, payload != nullptr);
    // From here on the body reads the payload as the current value. For the string form cur_ stays
    // on the string itself.
    if (payload) cur_ = payload;
    body(index, v);
    // A body that leaves the variant untouched gets it taken as a unit, so a payload it ignored is
    // not silently dropped.
    if (!variant_taken(v)) v.unit();
    return index;
  }

  void raise_here(std::string text) override { fail(std::move(text)); }

 protected:
  bool seq_next(Seq& s) override {
    const T& arr = *static_cast<const T*>(seq_node(s));
    std::size_t i = seq_count(s);
    if (i >= Tree::array_size(arr)) return false;
    cur_ = &Tree::element(arr, i);
    // An element counts as taken once it is handed out, whether or not the body reads it. in_seq
    // compares this count with the array size.
    seq_count(s) = i + 1;
    return true;
  }

  bool map_next_key(Map& m, std::string_view& key) override {
    const T& obj = *static_cast<const T*>(map_node(m));
    const T* value = nullptr;
    if (!Tree::object_next(obj, map_iter(m), key, value)) return false;
    // The value is only parked here and cur_ does not move until map_value. The next key
    // overwrites it, which is why map_skip_value has nothing to do.
    map_pending(m) = value;
    ++map_count(m);
    return true;
  }

  // Valid only after map_next_key has returned true, since that call stores the pointer used here.
  void map_value(Map& m) override { cur_ = static_cast<const T*>(map_pending(m)); }

  void map_skip_value(Map&) override {}

  void variant_unit(VariantAccess& v) override {
    // The string form passes at once. With a payload, cur_ already points at it, so {"A":null} is
    // accepted as a unit and {"A":1} is an invalid type.
    if (variant_has_payload(v) && Tree::kind(*cur_) != Kind::Null) invalid_type("unit");
  }

  void variant_payload(VariantAccess& v, std::string_view kind) override {
    if (!variant_has_payload(v)) fail(msg::invalid_type("unit variant", kind));
  }

 private:
  [[noreturn]] void invalid_type(std::string_view expected) {
    // The message describes whatever cur_ points at, so this must be called before cur_ moves off
    // the offending value.
    fail(msg::invalid_type(Tree::unexpected(*cur_), expected));
  }

  void enter() {
    // The budget is lowered before the test, so a container opens only if at least 1 remains
    // afterwards. Starting from kDepthLimit, that allows kDepthLimit - 1 nested levels.
    if (--remaining_ == 0) throw_unpositioned(code_text(Code::RecursionLimitExceeded));
  }

  void in_seq(FnRef<void(Seq&)> body) {
    enter();
    // The body moves cur_ onto elements, so the container is remembered here for the length check
    // afterwards.
    const T& node = *cur_;
    Seq s = make_seq(*this);
    seq_node(s) = &node;
    body(s);
    std::size_t len = Tree::array_size(node);
    std::size_t taken = seq_count(s);
    // Elements left over are an error. For three elements with one taken, the reported length is
    // 3, and buffered content words the expectation as "1 element in sequence".
    if (taken < len) {
      if constexpr (Tree::kContent) {
        const char* unit = taken == 1 ? " element in sequence" : " elements in sequence";
        fail(msg::invalid_length(len, std::to_string(taken) + unit));
      } else {
        fail(msg::invalid_length(len, "fewer elements in array"));
      }
    }
    // Reached only on success. A throw leaves the budget lowered and cur_ somewhere inside the
    // tree, so a reader that has failed must not be used again.
    ++remaining_;
  }

  void in_map(FnRef<void(Map&)> body) {
    enter();
    const T& node = *cur_;
    Map m = make_map(*this);
    map_node(m) = &node;
    static_assert(sizeof(typename Tree::ObjIter) <= 16, "Map::iter_ too small");
    // The iterator must exist before the body runs, because map_next_key reads it from this
    // storage.
    Tree::object_begin(node, map_iter(m));
    body(m);
    std::size_t len = Tree::object_size(node);
    std::size_t taken = map_count(m);
    if (taken < len) {
      if constexpr (Tree::kContent) {
        const char* unit = taken == 1 ? " element in map" : " elements in map";
        fail(msg::invalid_length(len, std::to_string(taken) + unit));
      } else {
        fail(msg::invalid_length(len, "fewer elements in map"));
      }
    }
    ++remaining_;
  }

  // Value that the next read applies to; not owned. It is not put back after a container has been
  // read.
  const T* cur_;
  // Depth budget: enter() takes one and the end of in_seq or in_map gives it back.
  int remaining_ = kDepthLimit;
};

}  // namespace

// Turns a Failure into a returned error, with nullopt meaning success. Other exceptions, such as
// std::bad_alloc, pass through to the caller.
std::optional<JsonError> run_value(const nlohmann::json& value, FnRef<void(Reader&)> body) {
  TreeReader<ValueTree> r(value);
  try {
    body(r);
  } catch (Failure& f) {
    return std::move(f.error);
  }
  return std::nullopt;
}

}  // namespace zorv::json::detail

namespace zorv::json {

// Allocates an empty node so that a default-constructed Buffered already has a root to read.
Buffered::Buffered() : root_(std::make_shared<Node>()) {}

// Unlike run_value, this lets a Failure travel on to the caller. The new reader starts with the
// full depth budget, whatever depth the content was buffered at.
void read_from_buffered(const Buffered& content, FnRef<void(Reader&)> body) {
  detail::TreeReader<detail::ContentTree> r(content.root());
  body(r);
}

// Shares its wording with the reader's own type errors, so both describe a value in the same way.
std::string msg::found(const nlohmann::json& value) { return detail::ValueTree::unexpected(value); }

}  // namespace zorv::json
