#pragma once
// Small text helpers shared by every layer, one of each.
#include <string>
#include <string_view>

namespace vantorell {

// A-Z to a-z; every other byte unchanged (UTF-8 stays valid).
std::string asciiLower(std::string text);
// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace vantorell
