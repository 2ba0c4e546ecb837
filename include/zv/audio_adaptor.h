#pragma once

#include <string>
#include <vector>

#include "ggml.h"
#include "zv/model_loader.h"

namespace zv {

// Stacks every `merge` consecutive encoder frames into one row and projects it
// into the text model's width: fc1, SiLU, fc2, LayerNorm with weight and bias.
class AudioAdaptor {
public:
    // Looks the six weights up; each missing one logs a line (the biases may be absent).
    explicit AudioAdaptor(ModelLoader& loader);

    // frames: n_frames rows of frame_dim values. out: n_out rows of out_hidden
    // values; trailing frames that do not fill a row are ignored. Fewer frames
    // than `merge` give no rows and no message; weights or input the graph
    // cannot take log one line and give an empty `out` with n_out and out_hidden 0.
    void apply(const std::vector<float>& frames, int n_frames, int frame_dim, std::vector<float>& out, int& n_out,
               int& out_hidden) const;

    int merge = 0;
    int input_dim = 0;
    int hidden = 0;
    float norm_eps = 0.0f;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
    ggml_tensor* ln_w = nullptr;
    ggml_tensor* ln_b = nullptr;

private:
    std::string check(int frame_dim) const;
};

}  // namespace zv
