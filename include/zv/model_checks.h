#pragma once

#include <string>

#include "ggml.h"

namespace zv {

// Checks the engine's components make on what a model file hands them, before
// any of it reaches a ggml graph.

// Whether a weight of this type can enter ggml's matrix product (as its first
// operand) and row lookup on the CPU: F32, F16, BF16 and the quantized types
// with a dot product of their own. ggml aborts or crashes on any other.
bool is_matrix_type(ggml_type type);

// Empty when the float setting `key` is finite and within [lo, hi]; otherwise
// the reason, naming the key, for one log line.
std::string float_setting_problem(const char* key, float value, float lo, float hi);

}  // namespace zv
