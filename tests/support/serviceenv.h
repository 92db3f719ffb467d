#pragma once

// The KEY=VALUE file that a service script of the test fixtures (tests/support/services) writes,
// its path given in an environment variable by the test's CTest entry.

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace lembrix::testsupport {

using ServiceEnv = std::map<std::string, std::string>;

// The file at path; throws std::runtime_error when it cannot be read (the fixture did not
// start).
inline ServiceEnv readServiceEnvFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    ServiceEnv env;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return env;
}

// The file named by the environment variable; throws std::runtime_error also when the variable
// is unset (the test ran outside CTest).
inline ServiceEnv readServiceEnv(const char* pathVariable) {
    const char* path = std::getenv(pathVariable);
    if (path == nullptr) {
        throw std::runtime_error(std::string(pathVariable) +
                                 " is not set: run this test through ctest");
    }
    return readServiceEnvFile(path);
}

}  // namespace lembrix::testsupport
