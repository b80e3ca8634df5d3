// Writers: pretty and compact text, the JSON-value form, dumps and equality of free values.
// Nothing here fails on content: non-finite floats become null and invalid UTF-8 becomes U+FFFD.

#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/internal/json_internal.hpp"
#include "json/member_text.hpp"

namespace zorv::json::detail {
namespace {

using u8 = unsigned char;

// Three bytes long, so replacing a single bad byte makes the output longer than the input.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Appends `s` as a JSON string literal.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto p = reinterpret_cast<const u8*>(s.data());
  auto e = p + s.size();
  // Keys and most values need no escape: quoted in one step.
  if (scan_plain(p, e) == e) {
    // `s` must not point into `out`: growing the string may move its storage before the bytes are
    // copied. With 5 bytes already in `out` and s = "ab", at is 5 and end is 9, so the quotes land
    // at 5 and 8.
    const std::size_t at = out.size();
    const std::size_t end = at + s.size() + 2;
    // The size given to the callback is not used: libstdc++ 12 passes the grown capacity.
    out.resize_and_overwrite(end, [&](char* d, std::size_t) {
      d[at] = '"';
      std::memcpy(d + at + 1, s.data(), s.size());
      d[end - 1] = '"';
      return end;
    });
    return;
  }
  out.push_back('"');
  // `run` marks the start of bytes accepted but not yet copied. Plain bytes and valid multi-byte
  // sequences just extend it; it is flushed before an escape or a replacement, and once more at
  // the end.
  const u8* run = p;
  for (;;) {
    p = scan_plain(p, e);
    if (p == e) break;
    u8 c = *p;
    if (c >= 0x80) {
      std::size_t bad = 1;
      std::size_t len = utf8_sequence(p, e, bad);
      // A length of 0 means ill-formed; `bad` then says how many bytes the one replacement
      // character stands for.
      if (len) {
        p += len;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      out += kReplacement;
      p += bad;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(e - run));
  out.push_back('"');
}

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const u8*>(s.data());
  auto e = p + s.size();
  std::string out;
  const u8* run = p;
  while (p < e) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 1;
    std::size_t len = utf8_sequence(p, e, bad);
    if (len) {
      p += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out += kReplacement;
    p += bad;
    run = p;
  }
  // `run` leaves the start only after a replacement, so here the input was well-formed and is
  // returned as a plain copy.
  if (run == reinterpret_cast<const u8*>(s.data())) return std::string(s);
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(e - run));
  return out;
}

// Declared early because TextWriter::write_any calls it, while the definition below needs nothing
// from TextWriter but the Writer interface.
template <class J> void dump(Writer& w, const J& root);

// Turns writer events into text appended to a caller's string. Commas, line breaks and indentation
// are worked out from `open_` and `after_key_`, so callers send just values, keys and begin/end
// pairs, properly nested.
class TextWriter final : public Writer {
 public:
  TextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write_null() override {
    before_value();
    out_ += "null";
  }
  void write_bool(bool v) override {
    before_value();
    out_ += v ? "true" : "false";
  }
  void write_u64(std::uint64_t v) override {
    before_value();
    char buf[24];
    // The longest 64-bit integer takes 20 characters, sign included, so the buffer is large enough
    // and the error code of to_chars need not be looked at.
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void write_i64(std::int64_t v) override {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void write_f64(double v) override {
    before_value();
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    char buf[64];
    out_.append(buf, format_f64(v, buf));
  }
  // Goes to format_f32 rather than through write_f64: 0.1f widened to double is
  // 0.10000000149011612, and the extra digits would show.
  void write_f32(float v) override {
    before_value();
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    char buf[64];
    out_.append(buf, format_f32(v, buf));
  }
  void write_string(std::string_view v) override {
    before_value();
    append_quoted(out_, v);
  }
  // Replays the value as events on this same writer, so a nested value picks up the current
  // indentation and comma state.
  void write_any(const nlohmann::json& v) override { dump(*this, v); }

  void begin_array() override {
    before_value();
    out_.push_back('[');
    // The parent's flag was set by before_value() above; the new entry starts at 0 so that the
    // first item gets no comma.
    open_.push_back(0);
  }
  void end_array() override { close(']'); }
  void begin_object() override {
    before_value();
    out_.push_back('{');
    open_.push_back(0);
  }
  void key(std::string_view k) override {
    // The comma and line break of an object member belong before its key. This reads the innermost
    // entry of `open_`, so key() needs an open object.
    separator();
    append_quoted(out_, k);
    if (pretty_) out_ += ": ";
    else out_.push_back(':');
    // Tells the next before_value() to stay on this line and add no second comma.
    after_key_ = true;
  }
  void end_object() override { close('}'); }

 private:
  // Three cases: a value after a key follows it directly, an array element needs a separator, and
  // a top-level value needs nothing.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
    } else if (!open_.empty()) {
      separator();
    }
  }
  void separator() {
    // For [1,2] the flag is 0 at the 1, so no comma is written and it becomes 1; at the 2 it is 1
    // and the comma comes first.
    if (open_.back()) out_.push_back(',');
    open_.back() = 1;
    if (pretty_) newline(open_.size());
  }
  void newline(std::size_t level) {
    out_.push_back('\n');
    out_.append(2 * level, ' ');
  }
  void close(char bracket) {
    // Read before the pop, which discards it. An empty container closes on its own line as [] or
    // {}, even in pretty text.
    bool had_items = open_.back();
    open_.pop_back();
    // After the pop the size is the parent's depth, which lines the bracket up with the line that
    // opened it.
    if (pretty_ && had_items) newline(open_.size());
    out_.push_back(bracket);
  }

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<std::uint8_t> open_;  // per open container: 1 once it holds an item
};

// Builds a JSON value in place from the same events. slot() finds where the next value goes, and
// the begin/end calls keep a stack of pointers to the containers still open.
class ValueWriter final : public Writer {
 public:
  explicit ValueWriter(nlohmann::json& root) : root_(root) {}

  void write_null() override { slot() = nullptr; }
  void write_bool(bool v) override { slot() = v; }
  void write_u64(std::uint64_t v) override { slot() = v; }
  void write_i64(std::int64_t v) override {
    // Non-negative integers are one kind, whatever their C++ type.
    if (v >= 0) slot() = static_cast<std::uint64_t>(v);
    else slot() = v;
  }
  void write_f64(double v) override {
    if (std::isfinite(v)) slot() = v;
    else slot() = nullptr;
  }
  // The stored number is the exact double value of the float, so 0.1f does not compare equal to
  // 0.1 here.
  void write_f32(float v) override { write_f64(static_cast<double>(v)); }
  void write_string(std::string_view v) override { slot() = valid_utf8(v); }
  // Copies the whole subtree in one assignment instead of replaying it as events.
  void write_any(const nlohmann::json& v) override { slot() = v; }
  void begin_array() override {
    nlohmann::json& s = slot();
    s = nlohmann::json::array();
    // The pointer stays good while the container is open: its parent gets no new element until
    // this one is closed, so the parent's storage does not move.
    open_.push_back(&s);
  }
  void end_array() override { open_.pop_back(); }
  void begin_object() override {
    nlohmann::json& s = slot();
    s = nlohmann::json::object();
    open_.push_back(&s);
  }
  void key(std::string_view k) override { key_ = valid_utf8(k); }
  void end_object() override { open_.pop_back(); }

 private:
  nlohmann::json& slot() {
    // With nothing open the value replaces the root itself.
    if (open_.empty()) return root_;
    nlohmann::json& top = *open_.back();
    // Appends a null element and returns a reference to it for the caller to assign.
    if (top.is_array()) return top.get_ref<nlohmann::json::array_t&>().emplace_back();
    return top.get_ref<nlohmann::json::object_t&>()[key_];  // a repeated key: last wins
  }

  nlohmann::json& root_;
  std::vector<nlohmann::json*> open_;
  // Used up by the next slot() call, before a nested object can overwrite it, so one string serves
  // all depths.
  std::string key_;
};

// Writes a free value without recursion (values built in code can nest arbitrarily deep).
template <class J> void dump(Writer& w, const J& root) {
  // An open container and its next child to visit. The value must not change during the dump,
  // since iterators into it are held.
  struct Frame {
    const J* node;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
  // Scalars are written at once; a container just emits its begin event and is pushed, leaving its
  // children to the loop below.
  auto visit = [&](const J& v) {
    // json and ordered_json share this value_t enum, so one switch serves both.
    switch (v.type()) {
      case nlohmann::json::value_t::boolean: w.write_bool(v.template get<bool>()); break;
      case nlohmann::json::value_t::number_integer:
        w.write_i64(v.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        w.write_u64(v.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float: w.write_f64(v.template get<double>()); break;
      case nlohmann::json::value_t::string:
        w.write_string(v.template get_ref<const std::string&>());
        break;
      // JSON text has no binary kind, so bytes are written as an array of numbers: 0x01 0xFF
      // becomes [1,255].
      case nlohmann::json::value_t::binary:
        w.begin_array();
        for (auto b : v.get_binary()) w.write_u64(b);
        w.end_array();
        break;
      case nlohmann::json::value_t::array:
        w.begin_array();
        stack.push_back(Frame{&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::object:
        w.begin_object();
        stack.push_back(Frame{&v, v.cbegin()});
        break;
      default: w.write_null(); break;
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.node->cend()) {
      if (f.node->is_array()) w.end_array();
      else w.end_object();
      stack.pop_back();
      continue;
    }
    auto it = f.it;
    // Stepped before the visit, so that the parent resumes at the next child once a nested
    // container has been finished and popped.
    ++f.it;
    if (f.node->is_object()) w.key(it.key());
    visit(*it);  // may grow the stack: `f` is not used after this
  }
}

template <class J> std::string dump_text(const J& v, bool pretty) {
  std::string out;
  TextWriter w(out, pretty);
  dump(w, v);
  return out;
}

// The kinds that equal() tells apart. Integers are split by sign rather than by stored type, while
// integers and floats stay distinct.
enum class EqKind { Null, Bool, NonNegative, Negative, Float, String, Binary, Array, Object };

template <class J> EqKind eq_kind(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: return EqKind::Bool;
    case nlohmann::json::value_t::number_unsigned: return EqKind::NonNegative;
    case nlohmann::json::value_t::number_integer:
      // A signed 5 and an unsigned 5 therefore compare equal, but 5 and 5.0 do not.
      return v.template get<std::int64_t>() >= 0 ? EqKind::NonNegative : EqKind::Negative;
    case nlohmann::json::value_t::number_float: return EqKind::Float;
    case nlohmann::json::value_t::string: return EqKind::String;
    case nlohmann::json::value_t::binary: return EqKind::Binary;
    case nlohmann::json::value_t::array: return EqKind::Array;
    case nlohmann::json::value_t::object: return EqKind::Object;
    default: return EqKind::Null;
  }
}

template <class J> bool equal(const J& a0, const J& b0) {
  // Pairs still to compare, kept on the heap so that deep nesting does not use the call stack. The
  // pointers refer into the two arguments, which are not modified.
  std::vector<std::pair<const J*, const J*>> todo{{&a0, &b0}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    EqKind k = eq_kind(*a);
    // Checked before any get, so the typed reads below see matching kinds on both sides.
    if (k != eq_kind(*b)) return false;
    switch (k) {
      case EqKind::Null: break;
      case EqKind::Bool:
        if (a->template get<bool>() != b->template get<bool>()) return false;
        break;
      case EqKind::NonNegative:
        // A non-negative signed value converts to unsigned without change, so the two storage
        // types can be compared here.
        if (a->template get<std::uint64_t>() != b->template get<std::uint64_t>()) return false;
        break;
      case EqKind::Negative:
        if (a->template get<std::int64_t>() != b->template get<std::int64_t>()) return false;
        break;
      case EqKind::Float:
        // Plain double comparison: 0.0 equals -0.0, and a NaN makes the values unequal, even to
        // themselves.
        if (a->template get<double>() != b->template get<double>()) return false;
        break;
      case EqKind::String:
        if (a->template get_ref<const std::string&>() !=
            b->template get_ref<const std::string&>()) {
          return false;
        }
        break;
      case EqKind::Binary:
        // Compares the bytes and also the binary subtype.
        if (a->get_binary() != b->get_binary()) return false;
        break;
      case EqKind::Array:
        if (a->size() != b->size()) return false;
        for (std::size_t i = 0; i < a->size(); ++i) todo.emplace_back(&(*a)[i], &(*b)[i]);
        break;
      case EqKind::Object:
        // Keys are unique within an object, so equal sizes plus each key of `a` found in `b` mean
        // the same key set. Lookup is by key, so member order does not count, even for
        // ordered_json.
        if (a->size() != b->size()) return false;
        for (auto it = a->cbegin(); it != a->cend(); ++it) {
          auto other = b->find(it.key());
          if (other == b->cend()) return false;
          todo.emplace_back(&*it, &*other);
        }
        break;
    }
  }
  return true;
}

// The writer's compact text of a checked value read straight from its text, object members in
// ascending key order (see append_sorted_compact). Each function answers false for what it does
// not give exactly as the writer would.
class SortedCompact {
 public:
  SortedCompact(std::string& out, std::string_view text)
      : out_(out), p_(text.data()), e_(text.data() + text.size()) {}

  // Skips trailing whitespace first, so that a final newline does not count as leftover text.
  bool at_end() {
    space();
    return p_ == e_;
  }

  bool value() {
    space();
    if (p_ == e_) return false;
    switch (*p_) {
      // object() and array() call back into value(), so the text is walked by recursion, unlike in
      // dump().
      case '{': return object();
      case '[': return array();
      case '"': return string_value();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

 private:
  // Holds offsets instead of pointers, because `out_` may move its storage as later members are
  // appended.
  struct Member {
    std::size_t begin;  // in out_: the quoted key, ':', the value and ','
    std::size_t size;
    std::size_t key_size;
  };

  void space() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // The bytes between the quotes at p_; `escaped` when they hold a backslash.
  bool string_token(std::string_view& content, bool& escaped) {
    const char* start = ++p_;
    escaped = false;
    for (;;) {
      const void* hit = std::memchr(p_, '"', static_cast<std::size_t>(e_ - p_));
      if (!hit) return false;
      const char* quote = static_cast<const char*>(hit);
      const char* run = quote;
      while (run > start && run[-1] == '\\') --run;
      if (run != quote) escaped = true;
      p_ = quote + 1;
      // A quote after an even number of backslashes closes the string. In a\"b the first quote has
      // one backslash before it and is content; the next has none and ends the token.
      if ((quote - run) % 2 == 0) {
        // The check above sees only backslashes right before a quote; this finds the others, as in
        // a\nb.
        if (!escaped && std::memchr(start, '\\', static_cast<std::size_t>(quote - start))) {
          escaped = true;
        }
        content = std::string_view(start, static_cast<std::size_t>(quote - start));
        return true;
      }
    }
  }

  bool string_value() {
    const char* start = p_;
    std::string_view content;
    bool escaped = false;
    if (!string_token(content, escaped)) return false;
    if (!escaped) {
      // Not a plain copy: bytes from 0x80 up get the same UTF-8 check that the writer applies.
      append_quoted(out_, content);
      return true;
    }
    auto decoded = from_text<std::string>(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!decoded) return false;
    append_quoted(out_, *decoded);
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(e_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    out_.append(word);
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    bool is_float = false;
    while (p_ < e_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                       *p_ == 'e' || *p_ == 'E')) {
      if (*p_ == '.' || *p_ == 'e' || *p_ == 'E') is_float = true;
      ++p_;
    }
    // Nothing gathered means the byte at `p_` starts no JSON value.
    if (start == p_) return false;
    if (is_float) {
      if (written_as_is(start, p_)) {
        out_.append(start, static_cast<std::size_t>(p_ - start));
        return true;
      }
      double v = 0;
      const auto [end, ec] = std::from_chars(start, p_, v);
      // A number too large for a double, such as 1e999, is reported as out of range and refused.
      if (ec != std::errc() || end != p_ || !std::isfinite(v)) return false;
      char buf[64];
      out_.append(buf, format_f64(v, buf));
      return true;
    }
    // Integers as written, where the reader keeps them as written.
    const bool negative = *start == '-';
    // Counts whatever was gathered after the sign; the whole text was checked before the walk, so
    // these are digits.
    const std::size_t digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
    // The largest 18-digit number, 999999999999999999, is below 2^63, so it fits with either sign.
    if (digits >= 1 && digits <= 18 && !(negative && start[1] == '0')) {
      // Within 64 bits whatever the digits, and not "-0": the checks below would pass.
      out_.append(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
    if (*start == '-') {
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(start, p_, v);
      // Refuses -0 as well as values below the signed 64-bit minimum.
      if (ec != std::errc() || end != p_ || v == 0) return false;
    } else {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || end != p_) return false;
    }
    out_.append(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // True when the float text [b, e), checked before, is what format_f64 writes for its value:
  // plain digits with a point, no exponent, no leading zero and no trailing fraction zero but
  // that of "D.0", at most 15 significant digits (so that its double's shortest digits are its
  // own), at most 16 integer digits and at most 4 fraction zeros before the first digit of a
  // value below 1 (format_f64's plain range). Anything else is formatted.
  static bool written_as_is(const char* b, const char* e) {
    const char* p = b;
    if (p < e && *p == '-') ++p;
    const char* const int_begin = p;
    while (p < e && *p >= '0' && *p <= '9') ++p;
    const std::size_t int_len = static_cast<std::size_t>(p - int_begin);
    if (int_len == 0 || p == e || *p != '.') return false;
    const char* const frac_begin = ++p;
    while (p < e && *p >= '0' && *p <= '9') ++p;
    const std::size_t frac_len = static_cast<std::size_t>(p - frac_begin);
    // The pointer test rejects anything after the fraction, such as an exponent; the last test
    // rejects leading zeros as in 01.5.
    if (p != e || frac_len == 0 || int_len > 16 || (int_len > 1 && *int_begin == '0')) {
      return false;
    }
    if (frac_len == 1 && *frac_begin == '0') {
      if (*int_begin == '0') return true;  // 0.0, -0.0
      // Trailing integer zeros are not significant: 1200.0 counts 2 digits. The loop stops at the
      // first digit, which cannot be 0 at this point.
      std::size_t significant = int_len;
      while (int_begin[significant - 1] == '0') --significant;
      return significant <= 15;
    }
    if (e[-1] == '0') return false;
    if (*int_begin != '0') return int_len + frac_len <= 15;
    // 0.00012 has 3 zeros and 2 digits and is kept as written; 0.000001 has 5 zeros and goes to
    // format_f64.
    std::size_t zeros = 0;
    while (frac_begin[zeros] == '0') ++zeros;
    return zeros <= 4 && frac_len - zeros <= 15;
  }

  bool array() {
    ++p_;
    out_.push_back('[');
    space();
    if (p_ < e_ && *p_ == ']') {
      ++p_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      if (!value()) return false;
      space();
      if (p_ == e_) return false;
      if (*p_ == ',') {
        ++p_;
        out_.push_back(',');
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      out_.push_back(']');
      return true;
    }
  }

  // Skips the opening quote. The view points into `out_`, so it must not be used after `out_`
  // changes.
  std::string_view key_of(const Member& m) const {
    return std::string_view(out_.data() + m.begin + 1, m.key_size);
  }

  bool object() {
    ++p_;
    out_.push_back('{');
    space();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      out_.push_back('}');
      return true;
    }
    // One list of members per depth, kept from object to object.
    if (lists_.size() <= depth_) lists_.emplace_back();
    // This reference is held while nested objects add deeper lists; a vector of lists could move
    // them and leave it dangling.
    std::vector<Member>& members = lists_[depth_];
    members.clear();
    ++depth_;
    // Restores the depth on all returns, the failing ones included.
    struct Leave {
      std::size_t& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    bool sorted = true;
    for (;;) {
      space();
      if (p_ == e_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped = false;
      // Keys are compared by the bytes written to `out_`, which match the real key only when it
      // holds no escape.
      if (!string_token(key, escaped) || escaped) return false;
      const std::size_t begin = out_.size();
      out_.push_back('"');
      out_.append(key);
      out_ += "\":";
      space();
      if (p_ == e_ || *p_ != ':') return false;
      ++p_;
      if (!value()) return false;
      // A comma even after the last member makes all members movable blocks of the same shape.
      out_.push_back(',');
      members.push_back(Member{begin, out_.size() - begin, key.size()});
      if (members.size() > 1) {
        // Comparing neighbours is enough while the order holds: strictly rising keys cannot
        // repeat. Once it breaks, sort_members() looks for repeats further apart.
        const int order = key_of(members[members.size() - 2]).compare(key_of(members.back()));
        if (order == 0) return false;
        if (order > 0) sorted = false;
      }
      space();
      if (p_ == e_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    if (!sorted && !sort_members(members)) return false;
    // Turns the last member's comma into the closing brace: {"b":1,"a":2, is sorted to
    // {"a":2,"b":1, and ends as {"a":2,"b":1}.
    out_.back() = '}';
    return true;
  }

  // Puts the members (each followed by ',') in ascending key order where they stand; false
  // for a key given twice.
  bool sort_members(std::vector<Member>& members) {
    const std::size_t base = members.front().begin;
    // One index buffer and one scratch string serve all depths, because nested objects are
    // finished before their parent is sorted.
    std::vector<std::size_t>& order = order_;
    order.resize(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // string_view compares chars as unsigned bytes, the same order in which nlohmann::json keeps
      // its object keys.
      return key_of(members[a]) < key_of(members[b]);
    });
    // Sorting puts equal keys side by side, so neighbours are all that need checking. It must come
    // before `out_` is rearranged, as key_of() reads from it.
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (key_of(members[order[i - 1]]) == key_of(members[order[i]])) return false;
    }
    const std::size_t region_size = out_.size() - base;
    if (region_size <= kScratchBytes) {
      // A small object: through a scratch copy of its members.
      scratch_.assign(out_, base, region_size);
      // Offsets in `members` are relative to the whole of `out_`, hence the subtraction of `base`
      // when reading the copy.
      out_.resize(base);
      for (std::size_t i : order) {
        const Member& m = members[i];
        out_.append(scratch_, m.begin - base, m.size);
      }
      return true;
    }
    if (members.size() <= 16) {
      // Few members, some of them long: each moved into place with a rotation.
      std::size_t at = base;
      for (std::size_t i = 0; i < order.size(); ++i) {
        Member& m = members[order[i]];
        // Everything before `at` is already in final order. With b (10 bytes at 1) and a (70000
        // bytes at 11), the first step puts a at 1, b moves to 70001 and `at` becomes 70001.
        swap_blocks(at, m.begin, m.begin + m.size);
        // Members that stood between `at` and m moved on by m's size.
        for (Member& other : members) {
          // The lower bound leaves out members already placed, the upper one m itself and those
          // behind it, which did not move.
          if (other.begin >= at && other.begin < m.begin) other.begin += m.size;
        }
        m.begin = at;
        at += m.size;
      }
      return true;
    }
    // With many members, one copy of the region replaces a rotation for each of them.
    const std::string region = out_.substr(base);
    out_.resize(base);
    for (std::size_t i : order) {
      const Member& m = members[i];
      out_.append(region, m.begin - base, m.size);
    }
    return true;
  }

  // Exchanges out_[a, b) and out_[b, c) through a copy of the shorter one.
  void swap_blocks(std::size_t a, std::size_t b, std::size_t c) {
    char* d = out_.data();
    // With xyABC and blocks of 2 and 3, xy is saved, ABC moves to the front and xy is put back at
    // offset 3. memmove is needed because source and target may overlap.
    if (b - a <= c - b) {
      scratch_.assign(d + a, b - a);
      std::memmove(d + a, d + b, c - b);
      std::memcpy(d + a + (c - b), scratch_.data(), scratch_.size());
    } else {
      scratch_.assign(d + b, c - b);
      std::memmove(d + a + (c - b), d + a, b - a);
      std::memcpy(d + a, scratch_.data(), scratch_.size());
    }
  }

  // Decides which way sort_members() takes; it does not cap `scratch_`, which swap_blocks() may
  // grow further.
  static constexpr std::size_t kScratchBytes = 1 << 16;

  std::string& out_;
  const char* p_;
  const char* e_;
  std::string scratch_;
  std::deque<std::vector<Member>> lists_;  // by depth; a deque keeps each list in place
  std::size_t depth_ = 0;
  std::vector<std::size_t> order_;
};

}  // namespace

void write_json_value(Writer& w, const nlohmann::json& v) { w.write_any(v); }

// `body` must leave its containers closed and its keys followed by values; the text is returned as
// it stands.
std::string run_text_writer(bool pretty, FnRef<void(Writer&)> body) {
  std::string out;
  TextWriter w(out, pretty);
  body(w);
  return out;
}

// `out` is filled while `body` runs and keeps its old content if `body` writes no value.
void run_value_writer(nlohmann::json& out, FnRef<void(Writer&)> body) {
  ValueWriter w(out);
  body(w);
}

}  // namespace zorv::json::detail

namespace zorv::json {

std::string dump_compact(const nlohmann::json& v) { return detail::dump_text(v, false); }

bool append_sorted_compact(std::string& out, std::string_view text) {
  // The reader's own check of the whole text first: what it refuses is never written here.
  if (!member_texts(text, Repeated::Refused)) return false;
  // Output is appended as the walk goes, so a refusal halfway must cut back to this length;
  // earlier content of `out` survives either way.
  const std::size_t size = out.size();
  detail::SortedCompact writer(out, text);
  // Requires exactly one value, with nothing but whitespace after it.
  if (!writer.value() || !writer.at_end()) {
    out.resize(size);
    return false;
  }
  return true;
}

// Drops whitespace outside strings and copies the rest unchanged: { "a b": 1 } becomes {"a b":1}.
// Numbers, escapes and member order stay as written, and the text is not validated.
std::string compact_of_pretty(std::string_view pretty) {
  // The result is never longer than the input, so a buffer of that size lets `o` run without
  // bounds checks.
  std::string out(pretty.size(), '\0');
  char* o = out.data();
  const char* p = pretty.data();
  const char* const e = p + pretty.size();
  while (p < e) {
    const char c = *p;
    if (c != '"') {
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') *o++ = c;
      ++p;
      continue;
    }
    // A string as written, up to the first quote after an even run of backslashes.
    const char* end = e;
    for (const char* q = p + 1; q < e;) {
      const auto* quote =
          static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(e - q)));
      if (!quote) break;
      const char* run = quote;
      while (run > p + 1 && run[-1] == '\\') --run;
      if ((quote - run) % 2 == 0) {
        end = quote + 1;
        break;
      }
      q = quote + 1;
    }
    std::memcpy(o, p, static_cast<std::size_t>(end - p));
    o += end - p;
    p = end;
  }
  // Cuts off the unused zero bytes left by the dropped whitespace.
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string dump_pretty(const nlohmann::json& v) { return detail::dump_text(v, true); }
// Members appear in the order the ordered_json holds them, whereas a plain json yields them by
// key.
std::string dump_compact(const nlohmann::ordered_json& v) { return detail::dump_text(v, false); }
std::string dump_pretty(const nlohmann::ordered_json& v) { return detail::dump_text(v, true); }

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) { return detail::equal(a, b); }
bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  return detail::equal(a, b);
}

}  // namespace zorv::json
