#include "zv/model_checks.h"

#include <cmath>
#include <cstdio>

#include "ggml-cpu.h"

namespace zv {

bool is_matrix_type(ggml_type type) {
    if (type < 0 || type >= GGML_TYPE_COUNT) return false;
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) return true;
    if (!ggml_is_quantized(type)) return false;
    // Q8_1 and Q8_K only ever hold the other operand of a product: no dot
    // product of their own, so ggml would call a null function.
    return ggml_get_type_traits_cpu(type)->vec_dot != nullptr && ggml_get_type_traits(type)->to_float != nullptr;
}

std::string float_setting_problem(const char* key, float value, FloatBound bound) {
    const bool zero_ok = bound == FloatBound::AT_LEAST_ZERO;
    if (std::isfinite(value) && (value > 0.0f || (zero_ok && value == 0.0f))) return "";
    char text[256];
    snprintf(text, sizeof text, "%s is %g, want a finite value %s 0", key, static_cast<double>(value),
             zero_ok ? "of at least" : "above");
    return text;
}

}  // namespace zv
