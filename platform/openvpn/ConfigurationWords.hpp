#pragma once

// The configuration language's words are read in platform/foundation, for every reader alike.
#include "platform/foundation/ConfigurationWords.hpp"
