#pragma once
// A sign-out stopped right after its journal: the journal in the data root lists every
// credential file there is now, as the sign-out would have found them, and nothing is removed
// yet. For tests of what finishes it (start-up, the account transitions).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_purge.hpp"
#include "account/sign_out_journal.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"

namespace zorv::test {

inline void journal_sign_out_of_current_files() {
  auto found = account::list_account_secret_files();
  ASSERT_TRUE(found && *found) << "the credential files cannot be listed";
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& f : **found)
    listed.push_back({{"folder", f.folder}, {"path", f.path}, {"device", f.device}, {"inode", f.inode},
                      {"size", f.size}, {"modified", f.modified}});
  spit(fsutil::data_root() / account::kPendingSignOutMarker,
       nlohmann::json{{"version", 2}, {"extra_accounts", nlohmann::json::array()}, {"files", listed}}.dump());
}

}  // namespace zorv::test
