#pragma once
// The consolidation plan computed the slow, literal way, as a yardstick for memory::consolidate
// (the oracle test and the benchmark): every pair of a kind is compared, and the normalised
// bodies and token sets are computed afresh for each pair; nothing is cached.
//
// `per_pair` false computes each entry's body and tokens once instead (the helpers are pure, so
// the plan is the same): the oracle test runs 500 feeds under the sanitizers, where the per-pair
// form takes minutes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "memory/consolidation.hpp"
#include "memory/memory_text.hpp"

namespace zorv::test {

inline std::vector<memory::ConsolidationAction> reference_consolidate(
    const std::vector<memory::ConsolidationEntry>& e, std::uint64_t cap, bool per_pair = true) {
  using memory::ConsolidationAction;
  using Tokens = std::unordered_set<std::string>;
  const std::size_t n = e.size();
  std::vector<bool> consumed(n, false);
  std::vector<std::optional<std::string>> merged(n);
  std::vector<std::optional<std::string>> bodies(n);
  std::vector<std::optional<Tokens>> token_sets(n);
  enum { kUnrelated, kDuplicate, kRelated };
  // Each pair's values go to the entry's own slot, so the two of one pair never share one.
  const auto tokens_of = [&](std::size_t k) -> const Tokens& {
    if (per_pair || !token_sets[k])
      token_sets[k] = memory::sig_tokens(memory::body_without_markers(e[k].text));
    return *token_sets[k];
  };
  const auto body_of = [&](std::size_t k) -> const std::string& {
    if (per_pair || !bodies[k]) bodies[k] = memory::normalize_body(e[k].text);
    return *bodies[k];
  };
  const auto relation = [&](std::size_t i, std::size_t j) {
    const std::string& bi = body_of(i);
    const std::string& bj = body_of(j);
    if (bi.empty() || bj.empty()) return kUnrelated;
    if (bi == bj) return kDuplicate;
    const Tokens& ti = tokens_of(i);
    const Tokens& tj = tokens_of(j);
    if (ti.empty() || tj.empty()) return kUnrelated;
    std::size_t s = 0;
    for (const std::string& t : ti) s += tj.count(t);
    const std::size_t m = std::min(ti.size(), tj.size());
    if (10 * s >= 9 * m) return kDuplicate;
    if (s >= 2 && 2 * s >= m) return kRelated;
    return kUnrelated;
  };

  for (std::size_t i = 0; i < n; ++i) {
    if (e[i].pinned || consumed[i]) continue;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (e[j].pinned || consumed[j] || e[j].kind != e[i].kind) continue;
      const int rel = relation(i, j);
      if (rel == kUnrelated) continue;
      const bool j_newer = e[j].created_at >= e[i].created_at;
      std::size_t keeper = i;
      if (rel == kDuplicate) {
        const std::size_t si = tokens_of(i).size();
        const std::size_t sj = tokens_of(j).size();
        if (sj > si || (sj == si && j_newer)) keeper = j;
      } else if (j_newer) {
        keeper = j;
      }
      const std::size_t other = keeper == j ? i : j;
      std::string text = merged[keeper].value_or(e[keeper].text);
      std::vector<std::string> markers = memory::provenance_markers(text);
      for (const std::string& marker :
           memory::provenance_markers(merged[other].value_or(e[other].text))) {
        if (std::find(markers.begin(), markers.end(), marker) != markers.end()) continue;
        text = std::string(text::trim_end(text)) + " " + marker;
        markers.push_back(marker);
      }
      if (text != e[keeper].text) merged[keeper] = text;
      consumed[other] = true;
      if (other == i) break;
    }
  }

  std::size_t remaining = 0;
  for (std::size_t k = 0; k < n; ++k) remaining += consumed[k] ? 0 : 1;
  if (remaining > cap) {
    std::vector<std::size_t> candidates;
    for (std::size_t k = 0; k < n; ++k)
      if (!consumed[k] && !e[k].pinned) candidates.push_back(k);
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
      const float wa = memory::signal_of(e[a].kind, e[a].text.size());
      const float wb = memory::signal_of(e[b].kind, e[b].text.size());
      if (wa != wb) return wa < wb;
      if (e[a].created_at != e[b].created_at) return e[a].created_at < e[b].created_at;
      return a < b;
    });
    for (std::size_t d = 0; d < remaining - cap && d < candidates.size(); ++d)
      consumed[candidates[d]] = true;
  }

  std::vector<ConsolidationAction> plan;
  for (std::size_t k = 0; k < n; ++k) {
    if (consumed[k]) {
      plan.push_back({ConsolidationAction::Remove{k}});
    } else if (merged[k]) {
      plan.push_back({ConsolidationAction::Rewrite{k, *merged[k]}});
    }
  }
  return plan;
}

}  // namespace zorv::test
