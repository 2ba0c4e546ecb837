#pragma once

#include <string>
#include <vector>

#include "tiny_audio.h"
#include "tiny_decoder.h"
#include "tiny_tokenizer.h"

namespace zv::test {

// A complete small model: audio half, tokenizer and decoder sized to fit each
// other, with the real front end (n_fft 400, hop 160, 80 bands) on 10 s windows.
// Enough for the whole road from a WAV file to a transcript.
struct TinyModelOptions {
    TinyAudioOptions audio;
    TinyDecoderOptions decoder;
    int default_max_new_tokens = 48;
    std::string default_prompt = "Transcribe the audio.";
    // When set, the decoder is built to ignore its input and generate exactly
    // these pieces (one token each, all different) and then the end token;
    // otherwise its weights are random and so is its output.
    std::vector<std::string> script;
    // The real Qwen3 vocabulary (qwen3_vocab.h, needs node) instead of the tiny
    // one; the decoder then needs at least 151672 rows. Not with a script.
    bool qwen3_tokenizer = false;

    TinyModelOptions();
};

// A two-speaker transcript that says what the scripted model is.
std::vector<std::string> demo_script();

// Writes the model to `path`; false when the writer fails.
bool write_tiny_model(const std::string& path, const TinyModelOptions& options = TinyModelOptions());

}  // namespace zv::test
