#pragma once

#include <vector>

#include "zv/model_loader.h"

namespace zv {

// Whisper-style log-mel front end: periodic Hann window, reflect padding, a
// direct DFT in double precision and per-window log-range normalisation.
class WhisperMel {
public:
    explicit WhisperMel(const ModelLoader& loader);

    // One window of 16 kHz samples to n_mels rows of n_frames values (band-major,
    // the layout of the encoder's "mel" input). The frames are split across
    // n_threads threads; the result does not depend on the thread count.
    // A window too short for n_frames frames logs an error and gives an empty mel.
    void compute(const std::vector<float>& samples, std::vector<float>& mel, int& n_mels_out, int& n_frames_out) const;

    // Whether the settings can make a window at all; false after one line naming
    // the one that cannot. compute checks it for every window.
    bool check_settings() const;

    int n_fft = 0;
    int hop = 0;
    int n_mels = 0;
    int n_freq = 0;
    int n_samples = 0;
    int n_frames = 0;
    std::vector<float> window;
    std::vector<float> filters;  // n_mels rows of n_freq weights
    std::vector<float> dft_cos;  // n_freq rows of n_fft values
    std::vector<float> dft_sin;
    int n_threads = 1;  // the backend's CPU thread count

private:
    void load_filters(const ModelLoader& loader);
    void frames_to_mel(const std::vector<float>& padded, int t_begin, int t_end, std::vector<float>& mel) const;
};

}  // namespace zv
