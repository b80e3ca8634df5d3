/*
 * Reads, checks and writes the counts of attempted, succeeded and failed tool operations. The
 * strict readers accept a record only in its exact shape, and is_valid then checks that the
 * numbers agree with each other. The tolerant form takes in a whole JSON value first and passes it
 * through both steps by way of validated(), so a summary that does not hold up becomes an empty
 * value and does not fail the record around it.
 */
#include "chat/tool_outcome.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "chat/internal/record_keys.hpp"

namespace zorv::chat {

bool ToolOutcomeSummary::is_valid() const {
  // The succeeded and failed totals need no bound of their own: they must equal the sums below,
  // whose entries are bounded by their attempts.
  if (version != kToolOutcomeVersion || attempted > kMaxToolOutcomeAttempts ||
      operations.size() > kMaxToolOperations) {
    return false;
  }
  // Sums in 64 bits: the per-entry bound keeps them small, but an unchecked entry must not wrap.
  std::uint64_t sum_attempted = 0, sum_succeeded = 0, sum_failed = 0;
  // One flag for each category value from 0 to 9. A category given a value of 10 or more is
  // refused until this array grows.
  std::array<bool, 10> seen{};
  for (const ToolOperationOutcome& op : operations) {
    auto c = static_cast<std::size_t>(op.category);
    // The range test comes first because it guards the index. A repeated category is refused, so a
    // tool's counts cannot be split over two entries.
    if (c >= seen.size() || seen[c]) return false;
    seen[c] = true;
    // A category without attempts must be left out, not listed with zero. An empty list is valid
    // when the three totals are zero.
    if (op.attempted < 1 || op.attempted > kMaxToolOutcomeAttempts) return false;
    // Attempts may be left without a result: 5 attempted with 3 succeeded and 1 failed passes, 3
    // succeeded and 3 failed does not.
    if (std::uint64_t{op.succeeded} + op.failed > op.attempted) return false;
    sum_attempted += op.attempted;
    sum_succeeded += op.succeeded;
    sum_failed += op.failed;
  }
  return sum_attempted == attempted && sum_succeeded == succeeded && sum_failed == failed;
}

std::optional<ToolOutcomeSummary> validated(const nlohmann::json& value) {
  auto summary = json::from_value<ToolOutcomeSummary>(value);
  // A value that does not decode and one whose numbers disagree give the same empty answer; the
  // caller cannot tell them apart.
  if (!summary || !summary->is_valid()) return std::nullopt;
  return std::move(*summary);
}

std::optional<ToolOutcomeSummary> deserialize_optional(json::Reader& r) {
  nlohmann::json value;
  // The value is taken off the reader in full before it is judged, so after a refused summary the
  // reader stands at whatever follows it.
  r.read_any(value);
  return validated(value);
}

}  // namespace zorv::chat

namespace zorv::json {

using chat::internal::RecordKeys;
using chat::internal::struct_with_elements;
using chat::internal::unknown_field;

namespace {

// The order is part of the format: a key's position is its index in the read switch and its place
// in the array form. Change the table and the switch together.
constexpr std::string_view kOutcomeKeys[] = {"category", "attempted", "succeeded", "failed"};
constexpr std::string_view kSummaryKeys[] = {"version", "attempted", "succeeded", "failed",
                                             "operations"};

// Reads field `i` of an outcome from `r`.
void read_outcome_field(Reader& r, std::size_t i, chat::ToolOperationOutcome& out) {
  switch (i) {
    case 0: read(r, out.category); break;
    case 1: read(r, out.attempted); break;
    case 2: read(r, out.succeeded); break;
    // Stands for index 3 alone, since read_strict passes only indexes below the number of keys.
    default: read(r, out.failed); break;
  }
}

void read_summary_field(Reader& r, std::size_t i, chat::ToolOutcomeSummary& out) {
  switch (i) {
    case 0: read(r, out.version); break;
    case 1: read(r, out.attempted); break;
    case 2: read(r, out.succeeded); break;
    case 3: read(r, out.failed); break;
    default: read(r, out.operations); break;
  }
}

// The shared shape of both strict records: an array of exactly their fields, or an object with
// every key once and no other key.
template <class T, std::size_t N>
void read_strict(Reader& r, std::string_view name, const std::string_view (&keys)[N], T& out,
                 void (*read_field)(Reader&, std::size_t, T&)) {
  const std::string expecting = "struct " + std::string(name);
  r.read_struct(
      expecting,
      [&](Seq& s) {
        for (std::size_t i = 0; i < N; ++i) {
          // A short array fails with the number of elements it had: an outcome written as [1, 5]
          // stops at i = 2.
          if (!s.next()) fail(msg::invalid_length(i, struct_with_elements(name, N)));
          read_field(s.reader(), i, out);
        }
      },
      [&](Map& m) {
        RecordKeys seen(keys);
        std::string_view key;
        while (m.next_key(key)) {
          int i = seen.find(key);
          // Must come before the index is used: a negative one would become a huge field number in
          // the cast and land in the switch's default.
          if (i < 0) fail(unknown_field(key, keys));
          seen.mark(i);
          read_field(m.value(), static_cast<std::size_t>(i), out);
        }
        // One bit for each key, all required: 4 keys give the mask 15, 5 keys give 31. The shift
        // needs N below 64.
        seen.require((std::uint64_t{1} << N) - 1);
      });
}

}  // namespace

void Describe<chat::ToolOperationOutcome>::read_json(Reader& r,
                                                  chat::ToolOperationOutcome& out) {
  read_strict(r, "ToolOperationOutcome", kOutcomeKeys, out, &read_outcome_field);
}

void Describe<chat::ToolOperationOutcome>::write_json(Writer& w,
                                                   const chat::ToolOperationOutcome& v) {
  // Zero counts are written too, because the strict reader refuses an object that lacks a key.
  w.begin_object();
  w.key("category");
  json::write(w, v.category);
  w.key("attempted");
  w.write_u64(v.attempted);
  w.key("succeeded");
  w.write_u64(v.succeeded);
  w.key("failed");
  w.write_u64(v.failed);
  w.end_object();
}

void Describe<chat::ToolOutcomeSummary>::read_json(Reader& r, chat::ToolOutcomeSummary& out) {
  read_strict(r, "ToolOutcomeSummary", kSummaryKeys, out, &read_summary_field);
}

void Describe<chat::ToolOutcomeSummary>::write_json(Writer& w,
                                                 const chat::ToolOutcomeSummary& v) {
  w.begin_object();
  w.key("version");
  w.write_u64(v.version);
  w.key("attempted");
  w.write_u64(v.attempted);
  w.key("succeeded");
  w.write_u64(v.succeeded);
  w.key("failed");
  w.write_u64(v.failed);
  w.key("operations");
  // Each entry goes through the outcome writer above, in list order.
  json::write(w, v.operations);
  w.end_object();
}

void Describe<chat::TolerantToolOutcomes>::read_json(Reader& r,
                                                  chat::TolerantToolOutcomes& out) {
  out = chat::deserialize_optional(r);
}

void Describe<chat::TolerantToolOutcomes>::write_json(Writer& w,
                                                   const chat::TolerantToolOutcomes& v) {
  // Null is neither of the two shapes the strict reader takes, so it reads back as the empty
  // value.
  if (v) json::write(w, *v);
  else w.write_null();
}

}  // namespace zorv::json
