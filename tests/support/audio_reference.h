#pragma once

#include <string>
#include <vector>

#include "zv/model_loader.h"

namespace zv::test {

// Independent plain-loop references for the audio half, in double precision,
// written from the textbook formulas without ggml's operators.

// A model tensor as floats read back from the backend; empty when absent.
std::vector<float> tensor_values(const ModelLoader& loader, const std::string& name);

// Log-mel of one window: reflect padding by n_fft / 2, periodic Hann window,
// DFT by complex exponentials, |X|^2, mel bank (n_mels rows of n_fft / 2 + 1),
// log10 with floor 1e-10, clamp to max - 8, then (v + 4) / 4. Band-major result.
std::vector<float> reference_log_mel(const std::vector<float>& samples, int n_fft, int hop, int n_frames,
                                     const std::vector<float>& filters, int n_mels);

// Encoder forward pass over a band-major mel: T rows of d_model values.
std::vector<float> reference_encoder(const ModelLoader& loader, const std::vector<float>& mel, int n_mels, int n_frames,
                                     int* n_out_frames);

// Adaptor forward pass: n_frames / merge rows of the fc2 width.
std::vector<float> reference_adaptor(const ModelLoader& loader, const std::vector<float>& frames, int n_frames,
                                     int frame_dim, int* n_out, int* width);

// Largest absolute difference; sizes must match (else infinity).
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace zv::test
