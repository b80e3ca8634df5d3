#pragma once
// zorv::document_intents: the project-document intent service of the sync journals, the one door
// through which a store writes a synced project document (the board, the comments, the shot
// lists). It writes the document with backups and, for a project of an organisation, records
// the write-ahead intent and publishes the change to sync (sync::registry_services serves it).
//
// The slot lives here, below the project store, so that the stores under it (the board) reach
// the same service; the project store installs it through registry::set_neighbours, and until
// then the plain service writes with save_with_backup and has nothing to reconcile.
//
// Threads: implementations are called from any thread and must be thread-safe. install() is for
// start-up and test set-up, while no other thread writes documents.

#include <filesystem>
#include <memory>
#include <string_view>

namespace zorv::document_intents {

class DocumentIntents {
 public:
  virtual ~DocumentIntents() = default;
  // Writes `bytes` to `file`; throws AppError.
  virtual void persist(std::string_view project_id, std::string_view kind,
                       const std::filesystem::path& file, std::string_view bytes) = 0;
  // Publishes a pending intent of the project's document kind; answers whether there was one.
  virtual bool reconcile_locked(std::string_view project_id, std::string_view kind) = 0;
};

// The service in use.
std::shared_ptr<DocumentIntents> current();
// Installs `service` (null keeps the one in use); answers the previous one.
std::shared_ptr<DocumentIntents> install(std::shared_ptr<DocumentIntents> service);
// The plain service: save_with_backup, nothing to reconcile.
std::shared_ptr<DocumentIntents> plain();

}  // namespace zorv::document_intents
