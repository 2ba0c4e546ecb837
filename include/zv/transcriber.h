#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zv/audio_input.h"
#include "zv/model_loader.h"

namespace zv {

// Receives the decoded text of every generated token but the end-of-sequence
// one, in order, the moment it is generated (possibly empty or part of a UTF-8
// character).
using TextCallback = std::function<void(const std::string&)>;

// max_new, or the model's position count (zvr.text.max_pos) when that is
// smaller and positive: the model cannot use more new positions, and the key/value
// cache is sized by this limit.
int cap_generation_limit(const Config& config, int max_new);

// The transcript markup of a WAV file, blanks and control bytes stripped from
// both ends; empty after error lines.
std::string transcribe_wav(ModelLoader& loader, const std::string& wav_path, int max_new, const std::string& prompt,
                           const TextCallback& on_text);

// Bytes a transcription of `samples_16k` mono samples needs at its peak, from
// the model's settings alone: the samples, and the larger of two peaks, the
// adaptor's (the retained encoder frames, its graph, its rows) and the
// prefill's (a KV cache for the prompt, with `prompt_bytes` of user text, and
// `max_new` new ids, the audio rows, the fused prompt, its hidden states, and
// the largest graph buffer so far). The weights are not counted. An upper
// bound: counts are rounded up.
double transcription_bytes(const Config& config, uint64_t samples_16k, int max_new, size_t prompt_bytes);

// What transcribe_wav checks against the machine's memory before it decodes a
// sample: the weights, and the larger of loading the WAV file and the run.
double transcription_need_bytes(const ModelLoader& loader, const WavInfo& info, int max_new, const std::string& prompt);

// transcribe_wav for mono samples already at 16 kHz.
std::string transcribe_pcm16k(ModelLoader& loader, const std::vector<float>& samples, int max_new,
                              const std::string& prompt, const TextCallback& on_text);

}  // namespace zv
