#pragma once

#include <string>
#include <vector>

#include "zv/config.h"
#include "zv/tokenizer.h"

namespace zv {

// The audio span: n_audio placeholder ids (config.audio_token_id) with the
// elapsed seconds written as digit tokens after every time_marker_every_seconds.
// The digit ids come from config.digit_token_ids; the tokenizer is not consulted.
std::vector<int> audio_span_ids(const Config& config, const Tokenizer& tokenizer, int n_audio);

// The chat prompt around `prompt` as token ids, the template's audio
// placeholder replaced by the audio span for n_audio embeddings.
std::vector<int> build_input_ids(const Tokenizer& tokenizer, const Config& config, const std::string& prompt,
                                 int n_audio);

}  // namespace zv
