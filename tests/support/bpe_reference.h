#pragma once

#include <string>
#include <vector>

#include "zv/tokenizer.h"

namespace zv::test {

// The merge rule written plainly: rescan every adjacent pair, merge the one with
// the lowest rank (the leftmost of equals), and start again. Quadratic; the
// reference the tokenizer's own merge loop must agree with.
std::vector<std::string> plain_bpe(const Tokenizer& tok, const std::string& pretoken);

}  // namespace zv::test
