// Wall time and peak memory of `zelvane quantize` on a generated F32 model.
// usage: bench_quantize [n_matrices=32] [dim=1024]
// Every matrix is allowlisted and dim x dim, so the input is n * dim^2 * 4 bytes.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gguf_builder.h"
#include "process.h"

namespace {

// The seven matrix names of one block. Matrix i goes into block i / 7 with suffix i % 7.
const char* const SUFFIXES[] = {"attn_q.weight",   "attn_k.weight", "attn_v.weight",  "attn_o.weight",
                                "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"};

// Returns -1 when stat fails, so a missing output shows up as a negative size.
long long file_bytes(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

// The defaults of 32 matrices of 1024 x 1024 F32 make 32 * 1024 * 1024 * 4 bytes, that is 128 MiB
// of tensor data.
int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 32;
    const int64_t dim = argc > 2 ? atoll(argv[2]) : 1024;

    const std::string in = zv::test::temp_path("bench-f32.gguf");
    {
        zv::test::GgufBuilder b;
        b.set_str("general.architecture", "qwen3");
        for (int i = 0; i < n; ++i) {
            // For example, i = 9 gives "qwen3.blk.1.attn_k.weight".
            const std::string name = "qwen3.blk." + std::to_string(i / 7) + "." + SUFFIXES[i % 7];
            b.add_tensor(name, GGML_TYPE_F32, {dim, dim}, zv::test::random_values(dim * dim, i));
        }
        if (!b.write(in)) return 1;
    }
    printf("input: %d matrices of %lld x %lld F32, %.1f MiB\n", n, (long long)dim, (long long)dim,
           file_bytes(in) / 1048576.0);

    const char* words[] = {"q4_0", "q5_0", "q8_0", "q4_k", "q5_k", "q6_k"};
    for (const char* w : words) {
        const std::string out = zv::test::temp_path(std::string("bench-") + w + ".gguf");
        const auto t0 = std::chrono::steady_clock::now();
        const zv::test::ProcessResult r = zv::test::run_process({zv::test::zelvane_path(), "quantize", in, out, w});
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rusage ru;
        // RUSAGE_CHILDREN reports the largest peak among all children waited for so far. That is
        // why the line says "of any run so far" and not this run alone.
        getrusage(RUSAGE_CHILDREN, &ru);
        printf("%s: exit %d, %.2f s, %.1f MB/s of input, output %.1f MiB, peak RSS of any run so far %.1f MiB\n", w,
               r.exit_code, s, file_bytes(in) / 1e6 / s, file_bytes(out) / 1048576.0, ru.ru_maxrss / 1024.0);
        remove(out.c_str());
    }
    return 0;
}
