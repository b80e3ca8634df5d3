#pragma once
// Provider keys that arrive without the user typing them: whether this installation may take
// them in automatically (only one that has never been bound to an account may).
//
// Never fails: every read error counts as "not allowed". Blocks on small file reads; any thread.

namespace zorv::account {

// False once an account owner is recorded, a server session is stored, or the settings file
// names a user or a sync token (or cannot be read or parsed); true otherwise, also when there
// is no settings file yet.
bool automatic_provider_import_allowed();

}  // namespace zorv::account
