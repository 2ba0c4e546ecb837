#pragma once

#include <vector>

#include "ggml.h"
#include "zv/model_loader.h"

namespace zv {

// Rows of `table` ([hidden, n_ids], of a type is_matrix_type takes) for n ids, as n * hidden floats. Runs the row
// lookup on the backend when it supports the table's type, else on the host. The caller
// guarantees hidden == ne0 of the table and every id in [0, ne1).
bool embed_rows_f32(ggml_tensor* table, const int* ids, int n, int hidden, std::vector<float>* out);

// Host path of the lookup: reads one stored row per id and converts it to floats.
bool embed_rows_f32_host(ggml_tensor* table, const int* ids, int n, int hidden, std::vector<float>* out);

// Token embeddings of every prompt id, with the audio rows written in order over the
// positions that hold audio_token_id. Empty on failure.
std::vector<float> fuse_embeds(ModelLoader& loader, const std::vector<int>& input_ids,
                               const std::vector<float>& audio_embeds, int n_audio, int hidden, int audio_token_id);

// The embedding row of one id, or empty on failure.
std::vector<float> embed_token(ModelLoader& loader, int id, int hidden);

}  // namespace zv
