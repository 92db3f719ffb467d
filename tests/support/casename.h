#pragma once

// Names for the cases of a parametrised test, made from their readable descriptions.

#include <cctype>
#include <string>
#include <string_view>

namespace lembrix::testsupport {

// The description's letters and digits, every other run of characters as one "_": a name
// GoogleTest accepts for a case.
inline std::string caseName(std::string_view description) {
    std::string name;
    for (const char c : description) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

}  // namespace lembrix::testsupport
