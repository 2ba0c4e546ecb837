#include <cstdio>
#include <cstring>

#include "quantize.h"
#include "zv/log.h"

namespace {

const char USAGE_INFO[] = "usage: zelvane info <model.gguf>\n";
const char USAGE_TRANSCRIBE[] =
    "usage: zelvane transcribe <model.gguf> <audio.wav> [--max-new N] [--prompt TEXT] [--format text|srt|ass|json]\n";
const char USAGE_QUANTIZE[] = "usage: zelvane quantize <in.gguf> <out.gguf> <q4_0|q5_0|q8_0|q4_k|q5_k|q6_k>\n";

int usage(const char* text) {
    fwrite(text, 1, strlen(text), stderr);
    return 2;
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
        return usage(USAGE_INFO);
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
