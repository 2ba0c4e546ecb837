// Writes the tiny model that the demo and the command-line tests run on: random
// weights, or with --scripted a decoder that always says the same two segments.
#include <cstdio>
#include <cstring>

#include "tiny_model.h"

int main(int argc, char** argv) {
    const bool scripted = argc == 3 && strcmp(argv[1], "--scripted") == 0;
    if (argc != 2 && !scripted) {
        fprintf(stderr, "usage: make_tiny_model [--scripted] <out.gguf>\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    zv::test::TinyModelOptions options;
    if (scripted) options.script = zv::test::demo_script();
    if (!zv::test::write_tiny_model(path, options)) {
        fprintf(stderr, "make_tiny_model: failed to write %s\n", path);
        return 1;
    }
    return 0;
}
