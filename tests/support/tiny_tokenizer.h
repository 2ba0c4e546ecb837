#pragma once

#include <string>
#include <vector>

#include "gguf_builder.h"

namespace zv::test {

// A small byte-level BPE vocabulary for tiny end-to-end models. Ids 0-255 are
// the single bytes (the id of byte b is b, so the digit d has the id '0' + d),
// then tokens made by merges, reserved fillers, and the chat special tokens.
constexpr int TINY_VOCAB_SIZE = 384;
constexpr int TINY_ENDOFTEXT_ID = 376;
constexpr int TINY_IM_START_ID = 377;
constexpr int TINY_IM_END_ID = 378;
constexpr int TINY_AUDIO_START_ID = 379;
constexpr int TINY_AUDIO_PAD_ID = 380;
constexpr int TINY_AUDIO_END_ID = 381;

// Token types written for the tiny vocabulary: special and filler tokens are
// control tokens, which decoding hides.
constexpr int TINY_TYPE_NORMAL = 0;
constexpr int TINY_TYPE_CONTROL = 3;

// Adds the tokenizer.* keys (tokens, types, merges, special tokens, eos and pad
// ids) and zvr.audio_token_id, zvr.eos_token_id, zvr.pad_token_id and
// zvr.digit_token_ids. Nothing else. Each of `extra_tokens` (raw UTF-8 text)
// becomes one more normal token, reachable by id only; returns the id of the
// first.
int add_tiny_tokenizer(GgufBuilder& builder, const std::vector<std::string>& extra_tokens = {});

}  // namespace zv::test
