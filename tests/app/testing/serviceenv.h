#pragma once

// The KEY=VALUE file that a service script of the test fixtures writes (its path comes in an
// environment variable), read into a map and, when asked, into the process's environment.

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace lembrix::app::test {

using ServiceEnv = std::map<std::string, std::string>;

inline ServiceEnv readServiceEnv(const char* pathVariable) {
    const char* path = std::getenv(pathVariable);
    if (path == nullptr) {
        throw std::runtime_error(std::string(pathVariable) +
                                 " is not set: run this test through ctest");
    }
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + path);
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

inline void exportServiceEnv(const ServiceEnv& env) {
    for (const auto& [key, value] : env) {
        setenv(key.c_str(), value.c_str(), 1);
    }
}

}  // namespace lembrix::app::test
