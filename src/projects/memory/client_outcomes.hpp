#pragma once
// zorv::client_outcomes: where a review verdict on a board item, or a tagged image, reaches the
// client's memory (the client store's clear_outcome, record_outcome_meta and record_reference),
// and where a render reads what the client approved and rejected (learning_digest). Start-up
// installs the client brains' hook (src/clients outcomes and brain_context); until then, and in
// tests that install nothing, the stand-in records nothing and knows nothing.
//
// Threads: any thread; install() is for start-up and test set-up.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::client_outcomes {

class OutcomeHook {
 public:
  virtual ~OutcomeHook() = default;
  // Forgets the outcome stored under `reference`. Throws AppError.
  virtual void clear_outcome(std::string_view client_id, std::string_view reference) = 0;
  // Records an approval or a denial under `reference`, replacing any earlier one; an empty
  // description adds no memory row. No generation metadata is passed here. Throws AppError.
  virtual void record_outcome_meta(std::string_view client_id, std::string_view reference,
                                   std::string_view description, bool approved) = 0;
  // Records an image of the client's project as a visual reference (source "reference:" + the
  // file name), replacing any earlier one. The stand-in does nothing. Throws AppError.
  virtual void record_reference(std::string_view client_id, std::string_view file_name,
                                std::string_view description,
                                const std::vector<std::string>& tags) {}
  // The client's approvals and rejections as a text for the prompt improver's brand learnings,
  // for a render of `project_id`; empty when there is nothing to say. The stand-in answers the
  // empty text. Throws AppError.
  virtual std::string learning_digest(std::string_view client_id, std::string_view project_id) {
    return {};
  }
};

// The hook in use (the stand-in until replaced).
std::shared_ptr<OutcomeHook> hook();
// Installs `next` (null puts the stand-in back); answers the previous hook.
std::shared_ptr<OutcomeHook> install(std::shared_ptr<OutcomeHook> next);
// True when a hook other than the stand-in is installed.
bool installed();

}  // namespace zorv::client_outcomes
