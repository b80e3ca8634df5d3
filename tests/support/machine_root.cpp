/*
 * Saves four environment variables, points the process at a temporary folder and puts each
 * variable back at the end.
 */
#include "support/machine_root.hpp"

#include <cstdlib>

#include "store/fsutil.hpp"

namespace zorv::test {

namespace {
constexpr const char* kVars[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME", "ZORV_DATA_ROOT"};
}  // namespace

MachineRoot::MachineRoot() {
  for (const char* name : kVars) {
    const char* value = std::getenv(name);
    // An unset variable is kept as nullopt, so the destructor unsets it again instead of leaving
    // it empty.
    saved_env_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  const auto& base = base_.path();
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("ZORV_DATA_ROOT");
  // Asked for only now, after the variables above have changed.
  data_root_ = fsutil::data_root();
  legacy_dir_ = base / "config" / "Quillmora";
}

MachineRoot::~MachineRoot() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace zorv::test
