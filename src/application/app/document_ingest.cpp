#include "app/document_ingest.hpp"

#include <spdlog/spdlog.h>

#include "core/log.hpp"

namespace zorv::app {

void spawn_document_ingest(const shell::AppHandle* /*app*/, std::string_view entity_id) {
  log::logger("zorv_lib::memory")->info("document ingest for {} is not built yet; nothing started", entity_id);
}

}  // namespace zorv::app
