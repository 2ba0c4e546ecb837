#pragma once

// `zelvane quantize <in.gguf> <out.gguf> <type>`: argv is the whole, unshifted
// argument vector (argv[1] is "quantize") with at least five words. Returns the
// exit code: 0 written, 1 input or output failure, 2 unknown type word.
int cmd_quantize(int argc, char** argv);
