#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// Model hyper-parameters and run settings, filled once by ModelLoader::read_config
// from the zvr.* keys (defaults in model_loader.cpp); all zero until then.
struct Config {
    std::string arch;

    // text decoder
    int text_vocab_size = 0;
    int text_hidden = 0;
    int text_ffn = 0;
    int text_n_layers = 0;
    int text_n_heads = 0;
    int text_n_kv_heads = 0;
    int text_head_dim = 0;
    float text_rms_eps = 0.0f;
    float text_rope_theta = 0.0f;
    int text_max_pos = 0;
    bool text_tied = false;

    // audio encoder and adaptor
    int audio_mel_bins = 0;
    int audio_d_model = 0;
    int audio_n_layers = 0;
    int audio_n_heads = 0;
    int audio_ffn = 0;
    int audio_max_src_pos = 0;
    std::string audio_act;
    bool audio_scale_embed = false;
    int audio_token_id = 0;
    int audio_merge_size = 0;
    int adaptor_input_dim = 0;
    float adaptor_norm_eps = 0.0f;

    // feature extraction
    int feat_sr = 0;
    int feat_n_fft = 0;
    int feat_hop = 0;
    int feat_feature_size = 0;
    int feat_n_samples = 0;
    int feat_nb_max_frames = 0;
    float feat_dither = 0.0f;

    // prompt, time markers and generation
    float audio_tokens_per_second = 0.0f;
    int time_marker_every_seconds = 0;
    bool enable_time_marker = false;
    int eos_token_id = 0;
    int pad_token_id = 0;
    int default_max_new_tokens = 0;
    std::string default_prompt;
    std::vector<int32_t> digit_token_ids;
};

}  // namespace zv
