#pragma once

#include <functional>
#include <vector>

#include "zv/model_loader.h"
#include "zv/qwen3_decoder.h"

namespace zv {

// Prefills seq rows of embeds, then takes the arg-max id step by step until eos_id or
// max_new ids. on_token (may be empty) sees every id but eos_id, before the limit test.
// The cache of dec must hold seq + max_new - 1 positions. Empty when nothing was generated.
std::vector<int> greedy_generate(Qwen3Decoder& dec, ModelLoader& loader, const std::vector<float>& embeds, int seq,
                                 int max_new, int eos_id, const std::function<void(int)>& on_token);

}  // namespace zv
