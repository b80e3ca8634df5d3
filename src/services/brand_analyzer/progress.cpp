/*
 * Turns a phase change into one event and hands it to an emitter while an account write for the
 * given generation is open. A refused write is returned as the error and nothing is sent, so a
 * caller can stop its analysis at a progress step.
 */
#include "brand_analyzer/progress.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"

namespace zorv::brand_analyzer {

BrandEmitter emitter_of(shell::AppHandle app) {
  // The closure owns the moved handle, so the emitter stays usable after the caller's own handle
  // is gone.
  return [app = std::move(app)](std::string_view event, const nlohmann::json& payload) {
    app.emit(event, payload);
  };
}

std::expected<void, AppError> BrandAnalyzer::emit_progress(const BrandEmitter& emitter,
                                                           std::string_view client_id,
                                                           std::string_view phase, double progress,
                                                           std::string_view message,
                                                           std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // nlohmann::json keeps its members sorted: accountGeneration, clientId, message, phase,
  // progress.
  const nlohmann::json payload = {{"clientId", std::string(client_id)},
                                  {"phase", std::string(phase)},
                                  {"message", std::string(message)},
                                  {"progress", progress},
                                  {"accountGeneration", generation}};
  // Calling an empty std::function would throw; with this test a caller without an emitter still
  // gets the account check.
  if (emitter) {
    try {
      emitter(kBrandProgressEvent, payload);
    } catch (const std::exception&) {
      // A window that cannot take the event does not stop the analysis.
    }
  }
  // Released only after the emitter has returned, so the event goes out inside the write.
  write->release();
  return {};
}

}  // namespace zorv::brand_analyzer
