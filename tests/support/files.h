#pragma once

// Reading a whole file in tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace lembrix::testsupport {

// The file's bytes exactly as stored; empty when it cannot be read.
inline std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace lembrix::testsupport
