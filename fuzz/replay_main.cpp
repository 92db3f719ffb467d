// Stands in for libFuzzer's driver when the targets are built without it: runs the target once
// on every file named on the command line, and on every file of every folder named there (in
// name order). Options in libFuzzer's "-name=value" form are ignored, so that the same command
// line works with both drivers. A finding aborts, as under libFuzzer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path) {
    if (!std::filesystem::is_directory(path)) {
        return {path};
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::size_t executed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("-")) {
            continue;
        }
        if (!std::filesystem::exists(argument)) {
            std::fprintf(stderr, "replay: %s does not exist\n", argument.c_str());
            return 2;
        }
        for (const auto& file : inputsOf(argument)) {
            std::ifstream in(file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
                return 2;
            }
            std::fprintf(stderr, "Running: %s\n", file.c_str());
            // A copy of exactly the input's size, so that a read past its end is seen by the
            // address sanitizer.
            std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
            LLVMFuzzerTestOneInput(copy.data(), copy.size());
            ++executed;
        }
    }
    std::fprintf(stderr, "Executed %zu inputs\n", executed);
    return executed == 0 ? 2 : 0;
}
