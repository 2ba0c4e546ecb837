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

// Where a float setting must lie for ggml to compute with it: a norm's epsilon
// at 0 or above (ggml asserts on a negative one), a rotary base above 0 (its
// powers and logarithm). NaN and infinity never do: they fill the activations
// with NaN.
enum class FloatBound { AT_LEAST_ZERO, ABOVE_ZERO };

// Empty when the float setting `key` is finite and within `bound`; otherwise
// the reason, naming the key, for one log line.
std::string float_setting_problem(const char* key, float value, FloatBound bound);

}  // namespace zv
