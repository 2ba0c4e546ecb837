#include "quantize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "zv/backend.h"

namespace {

struct GgufDeleter {
    void operator()(gguf_context* ctx) const {
        if (ctx) gguf_free(ctx);
    }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using CtxPtr = std::unique_ptr<ggml_context, zv::GgmlCtxDeleter>;

struct QuantType {
    const char* word;
    ggml_type type;
};

const QuantType QUANT_TYPES[] = {
    {"q4_0", GGML_TYPE_Q4_0}, {"q5_0", GGML_TYPE_Q5_0}, {"q8_0", GGML_TYPE_Q8_0},
    {"q4_k", GGML_TYPE_Q4_K}, {"q5_k", GGML_TYPE_Q5_K}, {"q6_k", GGML_TYPE_Q6_K},
};

const char* const WHOLE_NAMES[] = {"token_embd.weight", "adaptor.fc1.w", "adaptor.fc2.w"};
const char* const DECODER_SUFFIXES[] = {"attn_q.weight",   "attn_k.weight", "attn_v.weight",  "attn_o.weight",
                                        "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"};
const char* const ENCODER_SUFFIXES[] = {"attn_q.w", "attn_k.w", "attn_v.w", "attn_out.w", "ffn_1.w", "ffn_2.w"};

template <size_t N>
bool is_one_of(const std::string& s, const char* const (&list)[N]) {
    for (const char* item : list) {
        if (s == item) return true;
    }
    return false;
}

// The weight matrices worth quantizing: embeddings, adaptor, and the attention and
// feed-forward projections of every encoder and decoder block.
bool is_quantizable_name(const std::string& name) {
    if (is_one_of(name, WHOLE_NAMES)) return true;

    // name = prefix + block index (ASCII digits) + "." + suffix
    auto block_suffix = [&name](const std::string& prefix, std::string* suffix) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
        size_t i = prefix.size();
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
        if (i == prefix.size() || i == name.size() || name[i] != '.') return false;
        *suffix = name.substr(i + 1);
        return true;
    };

    std::string suffix;
    if (block_suffix("qwen3.blk.", &suffix)) return is_one_of(suffix, DECODER_SUFFIXES);
    if (block_suffix("enc.blk.", &suffix)) return is_one_of(suffix, ENCODER_SUFFIXES);
    return false;
}

bool parse_type_word(const char* word, ggml_type* type) {
    std::string lower(word);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const QuantType& q : QUANT_TYPES) {
        if (lower == q.word) {
            *type = q.type;
            return true;
        }
    }
    return false;
}

// True when both paths exist and name one file (also through links).
bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes the whole file under a temporary name next to `path` and renames it into
// place only when every byte reached the disk, so a failed write leaves neither a
// partial file nor a damaged older one. A path that names something other than a
// regular file (a link, a device such as /dev/null) is written through instead,
// so that the rename does not replace it.
bool write_replacing(const gguf_context* out, const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return gguf_write_to_file(out, path.c_str(), false);

    std::string tmp = path + ".part-XXXXXX";
    const int fd = mkstemp(&tmp[0]);
    if (fd < 0) return false;

    // mkstemp creates the file private; give it the mode a plain create would
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;

    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    ok = ok && gguf_write_to_file_ptr(out, f, false);
    ok = ok && fflush(f) == 0 && fsync(fd) == 0;
    ok = (fclose(f) == 0) && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

struct Counters {
    int quantized = 0;
    int verbatim = 0;
    int kept = 0;
};

}  // namespace

int cmd_quantize(int argc, char** argv) {
    (void)argc;
    const char* in_path = argv[2];
    const char* out_path = argv[3];
    const char* word = argv[4];

    ggml_type type = GGML_TYPE_COUNT;
    if (!parse_type_word(word, &type)) {
        fprintf(stderr, "zelvane quantize: unknown type '%s' (want q4_0|q5_0|q8_0|q4_k|q5_k|q6_k)\n", word);
        return 2;
    }
    // the input would survive the final rename, but its path would then hold the
    // quantized copy: almost certainly a slip of the user's
    if (same_file(in_path, out_path)) {
        fprintf(stderr, "zelvane quantize: output %s is the same file as input %s\n", out_path, in_path);
        return 1;
    }

    // Declared so that they are released in this order: output context and handle,
    // input handle and context, then the quantized buffers the output pointed into.
    std::vector<std::vector<uint8_t>> buffers;
    CtxPtr in_ctx;
    ggml_context* in_ctx_raw = nullptr;
    GgufPtr in(gguf_init_from_file(in_path, {/*no_alloc =*/false, &in_ctx_raw}));
    in_ctx.reset(in_ctx_raw);
    if (!in) {
        fprintf(stderr, "failed to open %s\n", in_path);
        return 1;
    }

    const int64_t block = ggml_blck_size(type);
    const bool k_quant = type == GGML_TYPE_Q4_K || type == GGML_TYPE_Q5_K || type == GGML_TYPE_Q6_K;
    const char* block_word = k_quant ? "K-quant superblock" : "block";

    GgufPtr out(gguf_init_empty());
    gguf_set_kv(out.get(), in.get());
    const int64_t n_tensors = gguf_get_n_tensors(in.get());
    buffers.reserve(n_tensors);
    CtxPtr out_ctx(ggml_init({ggml_tensor_overhead() * (n_tensors + 1), nullptr, /*no_alloc =*/true}));
    if (!out_ctx) {
        fprintf(stderr, "failed to open %s\n", in_path);
        return 1;
    }

    Counters count;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(in.get(), i);
        ggml_tensor* t = ggml_get_tensor(in_ctx.get(), name);
        if (!t) {
            fprintf(stderr, "failed to open %s\n", in_path);
            return 1;
        }
        const int64_t ne0 = t->ne[0];
        const int64_t ne1 = t->ne[1];

        const bool candidate = is_quantizable_name(name) && t->type == GGML_TYPE_F32 && t->ne[2] == 1 &&
                               t->ne[3] == 1 && ne0 >= 32 && ne1 >= 32;
        if (!candidate || ne0 % block != 0) {
            if (candidate) {
                fprintf(stderr, "  keep F32: %-48s ne0=%lld not divisible by %s block %lld\n", name, (long long)ne0,
                        block_word, (long long)block);
                ++count.kept;
            }
            gguf_add_tensor(out.get(), t);
            ++count.verbatim;
            continue;
        }

        // rows stay rows: [ne0, ne1] F32 -> [ne0, ne1] of the target type
        buffers.emplace_back(ggml_row_size(type, ne0) * ne1);
        ggml_quantize_chunk(type, static_cast<const float*>(t->data), buffers.back().data(), 0, ne1, ne0, nullptr);
        ggml_tensor* q = ggml_new_tensor_2d(out_ctx.get(), type, ne0, ne1);
        ggml_set_name(q, name);
        q->data = buffers.back().data();
        gguf_add_tensor(out.get(), q);
        ++count.quantized;
    }

    const bool written = write_replacing(out.get(), out_path);
    printf("quantize: %s -> %s [%s]\n", in_path, out_path, word);
    printf("  quantized %d tensor(s), copied %d verbatim, %d allowlisted kept F32 (block).\n", count.quantized,
           count.verbatim, count.kept);

    ggml_quantize_free();
    if (!written) {
        fprintf(stderr, "failed to write %s\n", out_path);
        return 1;
    }
    return 0;
}
