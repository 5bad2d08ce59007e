// The error and result types moved to base/error.hpp; this name stays until the branches that
// still include it have landed.
#pragma once

#include "base/error.hpp"
