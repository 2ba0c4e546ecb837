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

std::string float_setting_problem(const char* key, float value, float lo, float hi) {
    if (std::isfinite(value) && value >= lo && value <= hi) return "";
    char text[256];
    snprintf(text, sizeof text, "%s is %g, want a finite value in [%g, %g]", key, static_cast<double>(value),
             static_cast<double>(lo), static_cast<double>(hi));
    return text;
}

}  // namespace zv
