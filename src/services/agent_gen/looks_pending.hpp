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
#include "core/error.hpp"

namespace zorv::agent_gen {

struct LooksGenerationOutcome {
  std::vector<std::string> saved;
  std::string engine;
  bool operator==(const LooksGenerationOutcome&) const = default;
};
// The outcome, or the front end's error text.
using LooksGenerationAnswer = std::expected<LooksGenerationOutcome, std::string>;

inline constexpr std::string_view kDefaultLooksEngine = "zorv:auto";
inline constexpr std::string_view kLooksRequestInFlight =
    "A Looks generate with this request id is already in flight.";

struct LooksAnswerSlot;

// The waiting side of one generation. Destroying it unregisters the request id and makes a
// later finish answer false.
class PendingLooksGeneration {
 public:
  // Registers a generation under `request_id`. Client 400 (kLooksRequestInFlight) while another
  // one waits under that id; that one is left alone.
  [[nodiscard]] static std::expected<PendingLooksGeneration, AppError> register_request(
      std::string request_id);

  PendingLooksGeneration(PendingLooksGeneration&&) noexcept = default;
  PendingLooksGeneration& operator=(PendingLooksGeneration&&) noexcept = delete;
  ~PendingLooksGeneration();

  const std::string& request_id() const { return request_id_; }
  // zorv::clock()'s monotonic time when the request was registered.
  MonoTime registered_at() const { return registered_at_; }

  // Blocks the calling thread until the answer arrives or `until` ends (its deadline included),
  // and decides between the two once: whichever takes the request id out of the table first
  // wins. The answer when the finish took it, also when `until` ended meanwhile; nothing when
  // the wait took it, and then a later finish answers false. Call once, from a thread that may
  // block for as long as `until` allows.
  std::optional<LooksGenerationAnswer> wait(const CancelToken& until);

 private:
  explicit PendingLooksGeneration(std::string request_id);

  std::string request_id_;
  MonoTime registered_at_;
  std::shared_ptr<LooksAnswerSlot> slot_;
};

// Removes the generation waiting under the request id and answers it: the error when one is
// given and not blank after trimming, else the saved list with the engine ("zorv:auto" when none
// is given). False when none waits under that id or its waiting side has gone.
bool agent_looks_generate_finish(std::string_view request_id, std::vector<std::string> saved,
                                 const std::optional<std::string>& error,
                                 const std::optional<std::string>& engine);

// How many generations are registered now. For tests.
std::size_t pending_looks_count();

}  // namespace zorv::agent_gen
