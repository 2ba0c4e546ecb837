#pragma once

#include <vector>

#include "zv/model_loader.h"

namespace zv {

// Runs a recording of any length through the audio half of the model: windows
// of zvr.feat.n_samples samples (the last one zero-padded) go through the
// log-mel front end and the encoder, the frames that cover real samples are
// kept, and the adaptor turns all of them into audio embeddings at once.
class AudioEncoder {
public:
    explicit AudioEncoder(ModelLoader& loader) : loader(&loader) {}

    // samples: mono 16 kHz. Returns n_audio rows of the adaptor's width, or an
    // empty vector (n_audio 0) after an error line. expected_hidden > 0 requires
    // that width.
    std::vector<float> encode(const std::vector<float>& samples, int& n_audio, int expected_hidden) const;

    ModelLoader* loader;
};

}  // namespace zv
