#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"

namespace zv {

// Walks a GGUF file's header, key/values and tensor infos with bounded reads and
// names what ggml's reader would divide by zero, abort on or spend unbounded time
// on: a zero extent past the first, an empty or overlong key, a general.alignment that is not
// a plain u32 power of two, more keys, tensors or strings than any model has. Empty when
// the file may be handed to gguf_init_from_file, which still refuses by itself,
// cleanly, a file that is cut short, not GGUF, or otherwise malformed.
std::string gguf_header_problem(const std::string& path);

// Bytes of one value of a scalar GGUF type; 0 for strings, arrays and unknown types.
uint64_t gguf_scalar_size(int32_t type);

// Index of the first tensor whose data does not lie wholly inside a file of
// file_size bytes, or -1 when every tensor's data does. ggml's reader sizes
// buffers from the header alone; this is the check to make before allocating.
int64_t gguf_first_tensor_outside(const gguf_context* gguf, uint64_t file_size);

}  // namespace zv
