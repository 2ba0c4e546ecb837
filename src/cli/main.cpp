#include <cstdio>
#include <cstring>

#include "quantize.h"
#include "zv/log.h"
#include "zv/model_loader.h"

namespace {

const char USAGE_INFO[] = "usage: zelvane info <model.gguf>\n";
const char USAGE_TRANSCRIBE[] =
    "usage: zelvane transcribe <model.gguf> <audio.wav> [--max-new N] [--prompt TEXT] [--format text|srt|ass|json]\n";
const char USAGE_QUANTIZE[] = "usage: zelvane quantize <in.gguf> <out.gguf> <q4_0|q5_0|q8_0|q4_k|q5_k|q6_k>\n";

int usage(const char* text) {
    fwrite(text, 1, strlen(text), stderr);
    return 2;
}

int cmd_info(const char* model_path) {
    zv::ModelLoader loader;
    if (!loader.load(model_path)) {
        fwrite("load failed\n", 1, 12, stderr);
        return 1;
    }
    const zv::Config& c = loader.config;
    printf("arch=%s text.hidden=%d text.layers=%d audio.d_model=%d audio.layers=%d\n", c.arch.c_str(), c.text_hidden,
           c.text_n_layers, c.audio_d_model, c.audio_n_layers);
    printf("audio_token_id=%d merge=%d adaptor_in=%d mel_bins=%d n_fft=%d hop=%d\n", c.audio_token_id,
           c.audio_merge_size, c.adaptor_input_dim, c.feat_feature_size, c.feat_n_fft, c.feat_hop);
    return 0;
}

int cmd_transcribe(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return usage(USAGE_TRANSCRIBE);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) return usage("usage: zelvane <subcommand>\n");

    const char* sub = argv[1];
    if (strcmp(sub, "version") == 0) {
        puts(zv::version());
        return 0;
    }
    if (strcmp(sub, "info") == 0) {
        if (argc < 3) return usage(USAGE_INFO);
        return cmd_info(argv[2]);
    }
    if (strcmp(sub, "transcribe") == 0) {
        if (argc < 4) return usage(USAGE_TRANSCRIBE);
        return cmd_transcribe(argc, argv);
    }
    if (strcmp(sub, "quantize") == 0) {
        if (argc < 5) return usage(USAGE_QUANTIZE);
        return cmd_quantize(argc, argv);
    }
    fprintf(stderr, "unknown subcommand: %s\n", sub);
    return 2;
}
