#include "quantize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "zv/backend.h"
#include "zv/gguf_check.h"
#include "zv/log.h"

namespace {

struct GgufDeleter {
    void operator()(gguf_context* ctx) const {
        if (ctx) gguf_free(ctx);
    }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using CtxPtr = std::unique_ptr<ggml_context, zv::GgmlCtxDeleter>;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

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

using FileWriter = std::function<bool(FILE*)>;

bool write_through(const std::string& path, const FileWriter& write) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = write(f);
    return (fclose(f) == 0) && ok;
}

// Writes the whole file under a temporary name next to `path` and renames it into
// place only when every byte reached the disk, so a failed write leaves neither a
// partial file nor a damaged older one. A path that names something other than a
// regular file (a link, a device such as /dev/null) is written through instead,
// so that the rename does not replace it.
bool write_replacing(const std::string& path, const FileWriter& write) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return write_through(path, write);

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
    ok = ok && write(f);
    ok = ok && fflush(f) == 0 && fsync(fd) == 0;
    ok = (fclose(f) == 0) && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// One input tensor on its way out: copied as stored, or re-quantized into the
// descriptor `quantized` of the output.
struct Planned {
    const ggml_tensor* in;
    const ggml_tensor* quantized;
    uint64_t file_offset;  // of its bytes in the input
};

// The output as ggml's writer lays it out (header and tensor infos, then each
// tensor's bytes padded to the alignment), but read, converted and written one
// tensor at a time, so that memory holds one tensor and its quantized copy at most.
// A failed read names its tensor in *unread.
bool write_streamed(FILE* f, const gguf_context* out, const std::vector<Planned>& plan, ggml_type type, FILE* in,
                    const char** unread) {
    if (!gguf_write_to_file_ptr(out, f, /*only_meta =*/true)) return false;
    const size_t alignment = gguf_get_alignment(out);
    const std::vector<uint8_t> zeros(alignment, 0);
    std::vector<uint8_t> in_bytes;
    std::vector<uint8_t> q_bytes;
    for (const Planned& p : plan) {
        // a tensor of no elements has no bytes to read or write, and no padding
        if (ggml_nbytes(p.in) == 0) continue;
        in_bytes.resize(ggml_nbytes(p.in));
        if (fseeko(in, static_cast<off_t>(p.file_offset), SEEK_SET) != 0 ||
            fread(in_bytes.data(), 1, in_bytes.size(), in) != in_bytes.size()) {
            *unread = p.in->name;
            return false;
        }
        const std::vector<uint8_t>* bytes = &in_bytes;
        if (p.quantized) {
            // rows stay rows: [ne0, ne1] F32 -> [ne0, ne1] of the target type
            q_bytes.assign(ggml_nbytes(p.quantized), 0);
            ggml_quantize_chunk(type, reinterpret_cast<const float*>(in_bytes.data()), q_bytes.data(), 0, p.in->ne[1],
                                p.in->ne[0], nullptr);
            bytes = &q_bytes;
        }
        const size_t padding = GGML_PAD(bytes->size(), alignment) - bytes->size();
        if (fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size() ||
            fwrite(zeros.data(), 1, padding, f) != padding) {
            return false;
        }
    }
    return true;
}

struct Counters {
    int quantized = 0;
    int verbatim = 0;
    int kept = 0;
};

// The input: its header through ggml's reader (descriptors only) and the file
// its tensor bytes are read from.
struct Input {
    GgufPtr gguf;
    CtxPtr ctx;
    FilePtr file;
};

// False after a line naming why the input cannot be read, where there is more to
// say than that it failed to open.
bool open_input(const char* path, Input* in) {
    const std::string problem = zv::gguf_header_problem(path);
    if (!problem.empty()) {
        fprintf(stderr, "zelvane quantize: %s: %s\n", path, problem.c_str());
        return false;
    }
    ggml_context* ctx = nullptr;
    in->gguf.reset(gguf_init_from_file(path, {/*no_alloc =*/true, &ctx}));
    in->ctx.reset(ctx);
    if (!in->gguf) return false;
    const int64_t outside = zv::gguf_first_tensor_outside(in->gguf.get(), static_cast<uint64_t>(zv::file_size(path)));
    if (outside >= 0) {
        fprintf(stderr, "zelvane quantize: %s: the data of tensor %s runs past the end of the file\n", path,
                gguf_get_tensor_name(in->gguf.get(), outside));
        return false;
    }
    in->file.reset(fopen(path, "rb"));
    return in->file != nullptr;
}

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

    Input input;
    if (!open_input(in_path, &input)) {
        fprintf(stderr, "failed to open %s\n", in_path);
        return 1;
    }
    gguf_context* in = input.gguf.get();

    const int64_t block = ggml_blck_size(type);
    const bool k_quant = type == GGML_TYPE_Q4_K || type == GGML_TYPE_Q5_K || type == GGML_TYPE_Q6_K;
    const char* block_word = k_quant ? "K-quant superblock" : "block";

    GgufPtr out(gguf_init_empty());
    gguf_set_kv(out.get(), in);
    // ggml's writer lays the output out at its own alignment whatever a copied key
    // says; a key that disagreed would send every reader to the wrong offsets
    const int64_t align_key = gguf_find_key(out.get(), GGUF_KEY_GENERAL_ALIGNMENT);
    if (align_key >= 0 && gguf_get_val_u32(out.get(), align_key) != gguf_get_alignment(out.get())) {
        gguf_remove_key(out.get(), GGUF_KEY_GENERAL_ALIGNMENT);
    }
    const int64_t n_tensors = gguf_get_n_tensors(in);
    CtxPtr out_ctx(ggml_init({ggml_tensor_overhead() * (n_tensors + 1), nullptr, /*no_alloc =*/true}));
    if (!out_ctx) {
        fprintf(stderr, "failed to open %s\n", in_path);
        return 1;
    }

    const uint64_t data_offset = gguf_get_data_offset(in);
    std::vector<Planned> plan;
    plan.reserve(n_tensors);
    Counters count;
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(in, i);
        ggml_tensor* t = ggml_get_tensor(input.ctx.get(), name);
        if (!t) {
            fprintf(stderr, "failed to open %s\n", in_path);
            return 1;
        }
        const int64_t ne0 = t->ne[0];
        const int64_t ne1 = t->ne[1];
        const uint64_t file_offset = data_offset + gguf_get_tensor_offset(in, i);

        const bool candidate = is_quantizable_name(name) && t->type == GGML_TYPE_F32 && t->ne[2] == 1 &&
                               t->ne[3] == 1 && ne0 >= 32 && ne1 >= 32;
        if (!candidate || ne0 % block != 0) {
            if (candidate) {
                fprintf(stderr, "  keep F32: %-48s ne0=%lld not divisible by %s block %lld\n", name, (long long)ne0,
                        block_word, (long long)block);
                ++count.kept;
            }
            gguf_add_tensor(out.get(), t);
            plan.push_back({t, nullptr, file_offset});
            ++count.verbatim;
            continue;
        }

        ggml_tensor* q = ggml_new_tensor_2d(out_ctx.get(), type, ne0, ne1);
        ggml_set_name(q, name);
        gguf_add_tensor(out.get(), q);
        plan.push_back({t, q, file_offset});
        ++count.quantized;
    }

    const char* unread = nullptr;
    const bool written = write_replacing(
        out_path, [&](FILE* f) { return write_streamed(f, out.get(), plan, type, input.file.get(), &unread); });
    ggml_quantize_free();
    if (unread) {
        fprintf(stderr, "zelvane quantize: read failed for tensor %s of %s\n", unread, in_path);
        return 1;
    }
    printf("quantize: %s -> %s [%s]\n", in_path, out_path, word);
    printf("  quantized %d tensor(s), copied %d verbatim, %d allowlisted kept F32 (block).\n", count.quantized,
           count.verbatim, count.kept);
    if (!written) {
        fprintf(stderr, "failed to write %s\n", out_path);
        return 1;
    }
    return 0;
}
