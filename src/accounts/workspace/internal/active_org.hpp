#pragma once
// The settings store's choice of the active organisation, for this area's path rules.
#include "workspace/settings_store.hpp"
