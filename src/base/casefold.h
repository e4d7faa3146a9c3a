// Unicode simple case folding (one code point to one code point, the "C"
// and "S" mappings of the Unicode data), for comparing names without regard
// to case: record field names, chat titles. The table is made from ICU's
// data when base is built; base itself does not link ICU.
#pragma once

#include <string>
#include <string_view>

namespace vox {

// The simple case folding of r; r itself when it has none.
char32_t SimpleFold(char32_t r);

// Whether a and b are equal under simple case folding, code point by code
// point. Bytes that are not valid UTF-8 only match the same bytes.
bool EqualFold(std::string_view a, std::string_view b);

// s with every code point simply case-folded and bytes that are not valid
// UTF-8 kept as they are: for finding one text inside another the way
// EqualFold compares whole ones.
std::string FoldText(std::string_view s);

}  // namespace vox
