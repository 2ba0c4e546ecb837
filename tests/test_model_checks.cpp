/*
 * Tests the model checks. `is_matrix_type` must accept exactly the float and dot-product ggml
 * types listed. Every accepted type must run both a row lookup and a matrix product on the
 * backend. `float_setting_problem` must return an empty string for a valid value, or one message
 * naming the setting, its value and the bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "zv/backend.h"
#include "zv/embeddings.h"
#include "zv/model_checks.h"

namespace {

TEST(MatrixType, FloatAndDotProductTypesOnly) {
    const struct {
        ggml_type type;
        bool ok;
    } cases[] = {
        {GGML_TYPE_F32, true},    {GGML_TYPE_F16, true},
        {GGML_TYPE_BF16, true},   {GGML_TYPE_Q4_0, true},
        {GGML_TYPE_Q8_0, true},   {GGML_TYPE_Q4_K, true},
        {GGML_TYPE_Q6_K, true},   {GGML_TYPE_IQ4_NL, true},
        {GGML_TYPE_I8, false},    {GGML_TYPE_I16, false},
        {GGML_TYPE_I32, false},   {GGML_TYPE_I64, false},
        {GGML_TYPE_F64, false},   {GGML_TYPE_Q8_1, false},
        {GGML_TYPE_Q8_K, false},  {static_cast<ggml_type>(4), false},  // a type ggml dropped
        {GGML_TYPE_COUNT, false},
    };
    // The type is streamed as an int, so a failure shows which type it was.
    for (const auto& c : cases) EXPECT_EQ(zv::is_matrix_type(c.type), c.ok) << static_cast<int>(c.type);
}

// Every accepted type must really go through ggml's row lookup and matrix
// product on this backend: a table of zero bytes gives zero rows and products.
TEST(MatrixType, EveryAcceptedTypeRunsBothOperations) {
    // 256 columns is a whole number of blocks for every quantized type, including the K types.
    constexpr int WIDTH = 256;  // one block of every quantized type
    constexpr int ROWS = 2;
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const ggml_type type = static_cast<ggml_type>(t);
        if (!zv::is_matrix_type(type)) continue;
        // With `no_alloc` set, the context holds only tensor metadata; the table's data lives in
        // the buffer from `allocate_ctx_tensors`.
        ggml_init_params params = {16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        std::unique_ptr<ggml_context, zv::GgmlCtxDeleter> ctx(ggml_init(params));
        ggml_tensor* table = ggml_new_tensor_2d(ctx.get(), type, WIDTH, ROWS);
        ggml_backend_buffer_t buf = zv::allocate_ctx_tensors(ctx.get());
        ASSERT_NE(buf, nullptr) << ggml_type_name(type);
        // All-zero bytes decode to 0.0 in every accepted type, so the expected rows and products
        // are known without per-type math.
        ggml_backend_buffer_clear(buf, 0);

        // The ids are given out of order so both rows are read and the lookup is not just a copy
        // of row 0.
        const int ids[] = {1, 0};
        std::vector<float> rows;
        EXPECT_TRUE(zv::embed_rows_f32(table, ids, 2, WIDTH, &rows)) << ggml_type_name(type);
        EXPECT_EQ(rows, std::vector<float>(2 * WIDTH, 0.0f)) << ggml_type_name(type);

        std::vector<uint8_t> meta(16 * ggml_tensor_overhead() + ggml_graph_overhead());
        // The graph context uses `meta` as its memory and allocates no tensor data; `x` is given
        // data only through the callback below.
        ggml_init_params graph_params = {meta.size(), meta.data(), true};
        std::unique_ptr<ggml_context, zv::GgmlCtxDeleter> gctx(ggml_init(graph_params));
        ggml_tensor* x = ggml_new_tensor_2d(gctx.get(), GGML_TYPE_F32, WIDTH, 1);
        ggml_set_input(x);
        // `table` is WIDTH×ROWS and `x` is WIDTH×1, so the product has ROWS values: the dot
        // product of each zero row with a vector of ones.
        ggml_tensor* product = ggml_mul_mat(gctx.get(), table, x);
        ggml_set_output(product);
        ggml_cgraph* graph = ggml_new_graph(gctx.get());
        ggml_build_forward_expand(graph, product);
        const std::vector<float> ones(WIDTH, 1.0f);
        EXPECT_TRUE(zv::compute_graph_with_inputs(graph, [&] {
            ggml_backend_tensor_set(x, ones.data(), 0, ones.size() * sizeof(float));
        })) << ggml_type_name(type);
        std::vector<float> out;
        EXPECT_TRUE(zv::read_tensor_f32(product, &out));
        EXPECT_EQ(out, std::vector<float>(ROWS, 0.0f)) << ggml_type_name(type);
        // The buffer is freed in each iteration; both contexts are freed by their `unique_ptr`
        // deleters.
        ggml_backend_buffer_free(buf);
    }
}

TEST(FloatSetting, FiniteAndWithinTheBound) {
    using zv::FloatBound;
    const struct {
        float value;
        FloatBound bound;
        std::string problem;
    } cases[] = {
        {1e-6f, FloatBound::AT_LEAST_ZERO, ""},
        {0.0f, FloatBound::AT_LEAST_ZERO, ""},
        {2.0f, FloatBound::AT_LEAST_ZERO, ""},
        {3e38f, FloatBound::AT_LEAST_ZERO, ""},
        {-1e-6f, FloatBound::AT_LEAST_ZERO, "k is -1e-06, want a finite value of at least 0"},
        {NAN, FloatBound::AT_LEAST_ZERO, "k is nan, want a finite value of at least 0"},
        {INFINITY, FloatBound::AT_LEAST_ZERO, "k is inf, want a finite value of at least 0"},
        {0.5f, FloatBound::ABOVE_ZERO, ""},
        {1e12f, FloatBound::ABOVE_ZERO, ""},
        {0.0f, FloatBound::ABOVE_ZERO, "k is 0, want a finite value above 0"},
        {-INFINITY, FloatBound::ABOVE_ZERO, "k is -inf, want a finite value above 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::float_setting_problem("k", c.value, c.bound), c.problem) << c.value;
}

}  // namespace
