#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "support/json_print.hpp"
