#pragma once

// The app tests' name for the service fixtures' KEY=VALUE files (support/serviceenv.h), and
// putting one into the process's environment.

#include <cstdlib>

#include "support/serviceenv.h"

namespace lembrix::testbed {

using testsupport::readServiceEnv;
using testsupport::ServiceEnv;

inline void exportServiceEnv(const ServiceEnv& env) {
    for (const auto& [key, value] : env) {
        setenv(key.c_str(), value.c_str(), 1);
    }
}

}  // namespace lembrix::testbed
