#include "tiny_model.h"

#include <stdexcept>

#include "qwen3_vocab.h"
#include "zv/log.h"
#include "zv/tokenizer.h"

namespace zv::test {

TinyModelOptions::TinyModelOptions() {
    audio.n_fft = 400;
    audio.hop = 160;
    audio.n_mels = 80;
    audio.n_samples = 160000;  // 10 s windows: 1000 mel frames, 500 encoder frames
    audio.d_model = 32;
    audio.n_heads = 2;
    audio.n_layers = 2;
    audio.ffn = 64;
    audio.merge = 4;  // 12.5 audio tokens per second, as the time markers assume
    audio.adaptor_ffn = 64;
    audio.hidden = 32;

    decoder.n_vocab = TINY_VOCAB_SIZE;
    decoder.n_embd = audio.hidden;
    decoder.n_ff = 64;
    decoder.n_layer = 2;
    decoder.n_head = 4;
    decoder.n_head_kv = 2;
    decoder.head_dim = 8;
    decoder.keep_weights = false;
}

std::vector<std::string> demo_script() {
    return {"[0.00][S1]", " This demo model was never trained,", "[2.60]",
            "[2.90][S2]", " so it always says the same words.",  "[5.40]"};
}

namespace {

// The id the prompt ends with: greedy generation starts from its hidden state.
int last_prompt_id(const GgufBuilder& tokenizer_only) {
    const std::string path = temp_path("tokenizer-only.gguf");
    Tokenizer tokenizer;
    if (!tokenizer_only.write(path) || !tokenizer.load_from_file(path)) {
        throw std::runtime_error("tiny model: tokenizer does not load");
    }
    return tokenizer.encode("<|im_end|>\n<|im_start|>assistant\n").back();
}

// Turns the decoder into a lookup: with every block's output projections zero,
// the final hidden state is the current token's own embedding, normalised, and
// the logit of token j is sum_d w[d] e_j[d] e_t[d] with w the output norm. The
// chain c_0 (last prompt id), c_1 .. c_m (the script), c_m+1 (end) lives on
// dims of its own: link dim k is shared by c_k and c_k+1 with strength growing
// along the chain, so the strongest neighbour of c_k is c_k+1; a private dim
// with negative norm weight keeps each token from choosing itself. Every other
// token has zeros there, so its logit is 0.
void script_decoder(GgufBuilder& b, const TinyDecoderOptions& d, const std::vector<int>& chain) {
    const int E = d.n_embd;
    const int links = static_cast<int>(chain.size()) - 1;
    const int used = links + static_cast<int>(chain.size());
    if (used > E) throw std::invalid_argument("tiny model: script too long for the model width");

    std::vector<float> embd = random_values(static_cast<size_t>(d.n_vocab) * E, d.seed, 0.5f);
    for (int id = 0; id < d.n_vocab; ++id) {
        for (int k = 0; k < used; ++k) embd[static_cast<size_t>(id) * E + k] = 0.0f;
    }
    std::vector<float> norm(E, 1.0f);
    for (size_t c = 0; c < chain.size(); ++c) {
        float* e = &embd[static_cast<size_t>(chain[c]) * E];
        for (int k = 0; k < E; ++k) e[k] = 0.0f;
        if (c > 0) e[c - 1] = 1.0f + 0.1f * (c - 1);
        if (static_cast<int>(c) < links) e[c] = 1.0f + 0.1f * c;
        e[links + c] = 2.0f;
        norm[links + c] = -1.0f;
    }
    b.replace_tensor("token_embd.weight", embd);
    b.replace_tensor("qwen3.output_norm.weight", norm);
    const int q_width = d.head_dim * d.n_head;
    for (int il = 0; il < d.n_layer; ++il) {
        const std::string p = "qwen3.blk." + std::to_string(il) + ".";
        b.replace_tensor(p + "attn_o.weight", std::vector<float>(static_cast<size_t>(q_width) * E, 0.0f));
        b.replace_tensor(p + "ffn_down.weight", std::vector<float>(static_cast<size_t>(d.n_ff) * E, 0.0f));
    }
}

}  // namespace

bool write_tiny_model(const std::string& path, const TinyModelOptions& options) {
    GgufBuilder b;
    b.set_str("general.architecture", "zelvane");
    add_tiny_audio(b, options.audio);
    int first_piece = 0;
    if (options.qwen3_tokenizer) {
        std::string error;
        if (!options.script.empty() || !add_qwen3_tokenizer(b, true, &error)) {
            log(ZV_LOG_ERROR, "tiny model: %s", options.script.empty() ? error.c_str() : "no script with Qwen3");
            return false;
        }
    } else {
        first_piece = add_tiny_tokenizer(b, options.script);
    }
    add_tiny_decoder(b, options.decoder);
    b.set_i32("zvr.default_max_new_tokens", options.default_max_new_tokens);
    b.set_str("zvr.default_prompt", options.default_prompt);
    if (!options.script.empty()) {
        GgufBuilder tokenizer_only;
        add_tiny_tokenizer(tokenizer_only, options.script);
        std::vector<int> chain = {last_prompt_id(tokenizer_only)};
        for (size_t i = 0; i < options.script.size(); ++i) chain.push_back(first_piece + static_cast<int>(i));
        chain.push_back(TINY_IM_END_ID);
        script_decoder(b, options.decoder, chain);
    }
    return b.write(path);
}

}  // namespace zv::test
