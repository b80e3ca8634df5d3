#pragma once
// Looks generations that wait for the front end to finish them: a generation registers under its
// request id and waits on its one-shot answer slot; agent_looks_generate_finish answers it once.
// Thread-safe.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace zorv::agent_gen {

struct LooksGenerationOutcome {
  std::vector<std::string> saved;
  std::string engine;
  bool operator==(const LooksGenerationOutcome&) const = default;
};
// The outcome, or the front end's error text.
using LooksGenerationAnswer = std::expected<LooksGenerationOutcome, std::string>;

inline constexpr std::string_view kDefaultLooksEngine = "zorv:auto";

struct LooksAnswerSlot;

// The waiting side of one generation. Destroying it unregisters the request id and makes a
// later finish answer false.
class PendingLooksGeneration {
 public:
  explicit PendingLooksGeneration(std::string request_id);
  PendingLooksGeneration(PendingLooksGeneration&&) noexcept = default;
  PendingLooksGeneration& operator=(PendingLooksGeneration&&) noexcept = default;
  ~PendingLooksGeneration();

  // The answer once it arrived; nothing when the token ended first (its deadline included).
  std::optional<LooksGenerationAnswer> wait(const CancelToken& cancel);

 private:
  std::string request_id_;
  std::shared_ptr<LooksAnswerSlot> slot_;
};

// Removes the generation waiting under the request id and answers it: the error when one is
// given and not blank after trimming, else the saved list with the engine ("zorv:auto" when none
// is given). False when none waits under that id or its waiting side has gone.
bool agent_looks_generate_finish(std::string_view request_id, std::vector<std::string> saved,
                                 const std::optional<std::string>& error,
                                 const std::optional<std::string>& engine);

}  // namespace zorv::agent_gen
