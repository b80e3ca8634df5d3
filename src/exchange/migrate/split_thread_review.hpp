#pragma once
// The registered split threads of every chat scope of a data root, for the user to keep apart or
// fold into their scope's general thread by hand (the start-up reunification leaves threads that
// the thread list registers alone).
// Read-only; never fails: unreadable lists and files count as empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::migrate::migrations {

inline constexpr std::string_view kSplitThreadReviewReason =
    "Registered in .threads.json \u2014 the startup merge only reunifies unregistered split files "
    "and treats registered threads as deliberate.";

struct SplitThreadReview {
  std::string context_id;
  std::string scope;  // "client", "home" or "project"
  std::string thread_id;
  std::string title;
  bool archived = false;
  std::uint64_t message_count = 0;
  std::optional<std::string> last_activity;
  std::string reason;
  bool operator==(const SplitThreadReview&) const = default;
};

// Sorted by context id, then thread id (byte order).
std::vector<SplitThreadReview> split_thread_review(const std::filesystem::path& data_root);

// The record as the front end reads it, members in declaration order.
nlohmann::ordered_json to_json(const SplitThreadReview& review);

}  // namespace zorv::migrate::migrations
