#pragma once
// A data root that is the machine's own (not isolated), for code that consults the legacy folder
// and the keychain only then: $XDG_DATA_HOME, $XDG_CONFIG_HOME and $HOME point into a fresh
// temporary folder, ZORV_DATA_ROOT is unset, and an in-memory keychain is installed. Everything
// is restored and removed when the object goes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/fake_keychain.hpp"
#include "support/temp_root.hpp"

namespace zorv::test {

class MachineRoot {
 public:
  MachineRoot();
  ~MachineRoot();
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  // The data root the process now uses (created).
  const std::filesystem::path& data_root() const { return data_root_; }
  // The former product's folder the secret store reads (not created).
  const std::filesystem::path& legacy_dir() const { return legacy_dir_; }
  MemoryKeychain& keychain() const { return *keychain_; }

 private:
  TempRoot base_;  // also keeps ZORV_DATA_ROOT's previous value
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::filesystem::path data_root_;
  std::filesystem::path legacy_dir_;
  ScopedKeychain keychain_;
};

}  // namespace zorv::test
