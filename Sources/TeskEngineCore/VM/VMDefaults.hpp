#pragma once

// VMDefaults lives beside the bundle file names.
#include "TeskEngineCore/VM/VMBundle.hpp"
