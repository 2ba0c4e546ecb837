#include "zv/whisper_mel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "zv/backend.h"
#include "zv/log.h"

namespace zv {

namespace {

constexpr double TWO_PI = 6.283185307179586;

// Frames transformed together: the bins of sixteen frames accumulate side by side,
// which vectorises while every sum still runs over n in ascending order.
constexpr int FRAME_GROUP = 16;

// The DFT's inner loops, compiled for wider vector units where the CPU has them.
// None of these targets fuses a multiply with an add as long as CMakeLists.txt
// builds this file with -ffp-contract=off, so every clone computes the same bits.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define DFT_TARGETS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define DFT_TARGETS
#endif

// Power spectra of FRAME_GROUP frames: xs holds sample n of frame j at n*G + j;
// power receives bin k of frame j at k*G + j. Every sum runs over n in
// ascending order from 0.0, one frame per vector lane.
DFT_TARGETS void group_power(const double* xs, const float* cos_tab, const float* sin_tab, int n_fft, int n_freq,
                             double* power) {
    constexpr int G = FRAME_GROUP;
    for (int k = 0; k < n_freq; ++k) {
        const float* cos_k = cos_tab + static_cast<size_t>(k) * n_fft;
        const float* sin_k = sin_tab + static_cast<size_t>(k) * n_fft;
        double re[G] = {};
        double im[G] = {};
        for (int n = 0; n < n_fft; ++n) {
            const double c = static_cast<double>(cos_k[n]);
            const double s = static_cast<double>(sin_k[n]);
            const double* x = xs + static_cast<size_t>(n) * G;
            for (int j = 0; j < G; ++j) {
                re[j] += x[j] * c;
                im[j] -= x[j] * s;  // the same bits as adding (-x) * s
            }
        }
        for (int j = 0; j < G; ++j) power[static_cast<size_t>(k) * G + j] = re[j] * re[j] + im[j] * im[j];
    }
}

// Mel band energies of FRAME_GROUP power spectra: energy[m*G + j] sums the
// weighted bins of frame j in ascending bin order from 0.0.
DFT_TARGETS void group_band_energy(const double* power, const float* filters, int n_freq, int n_mels, double* energy) {
    constexpr int G = FRAME_GROUP;
    for (int m = 0; m < n_mels; ++m) {
        const float* row = filters + static_cast<size_t>(m) * n_freq;
        double e[G] = {};
        for (int f = 0; f < n_freq; ++f) {
            const double w = static_cast<double>(row[f]);
            const double* p = power + static_cast<size_t>(f) * G;
            for (int j = 0; j < G; ++j) e[j] += w * p[j];
        }
        for (int j = 0; j < G; ++j) energy[static_cast<size_t>(m) * G + j] = e[j];
    }
}

// Bounds on model settings that size host tables: beyond them a broken file
// would ask for gigabytes instead of failing with a message.
constexpr int MAX_N_FFT = 8192;
constexpr int MAX_N_MELS = 1024;
constexpr int64_t MAX_MEL_VALUES = int64_t(1) << 27;
// Multiply-adds of the direct DFT over one window (frames x bins x n_fft): the
// default settings need 241 million; beyond this a window would take minutes.
constexpr int64_t MAX_DFT_WORK = int64_t(1) << 31;

bool settings_ok(int n_fft, int hop, int n_mels, int n_frames) {
    return n_fft >= 0 && n_fft <= MAX_N_FFT && hop >= 0 && n_mels >= 0 && n_mels <= MAX_N_MELS && n_frames >= 0 &&
           static_cast<int64_t>(n_mels) * n_frames <= MAX_MEL_VALUES &&
           static_cast<int64_t>(n_frames) * (n_fft / 2 + 1) * n_fft <= MAX_DFT_WORK;
}

}  // namespace

WhisperMel::WhisperMel(const ModelLoader& loader) {
    const Config& c = loader.config;
    n_fft = c.feat_n_fft;
    hop = c.feat_hop;
    n_mels = c.feat_feature_size;
    n_freq = n_fft / 2 + 1;
    n_samples = c.feat_n_samples;
    n_frames = c.feat_nb_max_frames;
    n_threads = std::max(1, backend_n_threads());
    if (!settings_ok(n_fft, hop, n_mels, n_frames)) return;  // compute reports it

    window.resize(static_cast<size_t>(n_fft));
    for (int i = 0; i < n_fft; ++i) {
        window[i] =
            static_cast<float>((1.0 - std::cos(static_cast<double>(i) * TWO_PI / static_cast<double>(n_fft))) * 0.5);
    }

    dft_cos.resize(static_cast<size_t>(n_freq) * n_fft);
    dft_sin.resize(dft_cos.size());
    for (int k = 0; k < n_freq; ++k) {
        for (int n = 0; n < n_fft; ++n) {
            const double angle =
                static_cast<double>(n) * (static_cast<double>(k) * TWO_PI) / static_cast<double>(n_fft);
            dft_cos[static_cast<size_t>(k) * n_fft + n] = static_cast<float>(std::cos(angle));
            dft_sin[static_cast<size_t>(k) * n_fft + n] = static_cast<float>(std::sin(angle));
        }
    }

    filters.assign(static_cast<size_t>(n_mels) * n_freq, 0.0f);
    load_filters(loader);
}

// Copies "mel_filters" into `filters`, stored either as band rows or as bin rows.
// Anything else leaves the bank empty, which flattens every output to -1.5.
void WhisperMel::load_filters(const ModelLoader& loader) {
    const ggml_tensor* t = loader.tensor("mel_filters");
    if (!t) {
        log(ZV_LOG_WARN, "whisper_mel: no 'mel_filters' tensor, every mel band is empty");
        return;
    }
    const bool band_rows = t->ne[0] == n_freq && t->ne[1] == n_mels;
    const bool bin_rows = t->ne[0] == n_mels && t->ne[1] == n_freq;
    const ggml_type_traits* traits = ggml_get_type_traits(t->type);
    if (!band_rows && !bin_rows) {
        log(ZV_LOG_WARN,
            "whisper_mel: 'mel_filters' is %lld x %lld, expected %d bins x %d bands; every mel band is empty",
            static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), n_freq, n_mels);
        return;
    }
    if (t->type != GGML_TYPE_F32 && !traits->to_float) {
        log(ZV_LOG_WARN, "whisper_mel: 'mel_filters' has type %s; every mel band is empty", ggml_type_name(t->type));
        return;
    }

    const size_t e = static_cast<size_t>(ggml_nelements(t));
    std::vector<float> host(e);
    if (t->type == GGML_TYPE_F32) {
        read_tensor_bytes(t, host.data(), 0, e * sizeof(float));
    } else {
        // A bank kept in F16 (or smaller) is widened here instead of being misread.
        std::vector<uint8_t> raw(ggml_nbytes(t));
        read_tensor_bytes(t, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), host.data(), static_cast<int64_t>(e));
    }
    for (int m = 0; m < n_mels; ++m) {
        for (int f = 0; f < n_freq; ++f) {
            const size_t src = band_rows ? static_cast<size_t>(m) * n_freq + f : static_cast<size_t>(f) * n_mels + m;
            filters[static_cast<size_t>(m) * n_freq + f] = host[src];
        }
    }
}

bool WhisperMel::check_settings() const {
    if (!settings_ok(n_fft, hop, n_mels, n_frames)) {
        log(ZV_LOG_ERROR, "whisper_mel: bad settings (n_fft=%d hop=%d n_mels=%d n_frames=%d)", n_fft, hop, n_mels,
            n_frames);
        return false;
    }
    if (n_mels == 0) {
        log(ZV_LOG_ERROR, "whisper_mel: zvr.feat.feature_size is 0; zero mel bands cannot make a window");
        return false;
    }
    return true;
}

void WhisperMel::compute(const std::vector<float>& samples, std::vector<float>& mel, int& n_mels_out,
                         int& n_frames_out) const {
    n_mels_out = n_mels;
    n_frames_out = n_frames;
    mel.clear();
    if (!check_settings()) return;

    // Reflect-pad so that frame t is centred on sample t*hop; the edge samples are not repeated.
    const int64_t n = static_cast<int64_t>(samples.size());
    const int64_t pad = n_fft / 2;
    const int64_t padded_len = n_fft >= 2 ? n + 2 * pad : n;
    const int64_t needed = n_frames > 0 ? static_cast<int64_t>(n_frames - 1) * hop + n_fft : 0;
    if ((n_fft >= 2 && n < pad + 1) || needed > padded_len) {
        log(ZV_LOG_ERROR, "whisper_mel: window of %lld samples is too short for %d frames", static_cast<long long>(n),
            n_frames);
        return;
    }
    std::vector<float> padded;
    if (n_fft >= 2) {
        padded.assign(static_cast<size_t>(padded_len), 0.0f);
        for (int64_t i = 0; i < pad; ++i) padded[i] = samples[pad - i];
        std::copy(samples.begin(), samples.end(), padded.begin() + pad);
        for (int64_t i = 0; i < pad; ++i) padded[pad + n + i] = samples[n - 2 - i];
    } else {
        padded = samples;
    }

    mel.assign(static_cast<size_t>(n_mels) * n_frames, 0.0f);

    // Each thread owns a contiguous block of frames and writes only their columns.
    const int n_workers = std::max(1, std::min(n_threads, n_frames));
    if (n_workers == 1) {
        frames_to_mel(padded, 0, n_frames, mel);
    } else {
        std::vector<std::thread> workers;
        workers.reserve(static_cast<size_t>(n_workers));
        for (int w = 0; w < n_workers; ++w) {
            const int begin = static_cast<int>(static_cast<int64_t>(n_frames) * w / n_workers);
            const int end = static_cast<int>(static_cast<int64_t>(n_frames) * (w + 1) / n_workers);
            workers.emplace_back([this, &padded, &mel, begin, end] { frames_to_mel(padded, begin, end, mel); });
        }
        for (std::thread& w : workers) w.join();
    }

    if (mel.empty()) return;
    float g = mel[0];
    for (float v : mel) {
        if (v > g) g = v;
    }
    const float lowest = g + (-8.0f);
    for (float& v : mel) v = ((lowest > v ? lowest : v) + 4.0f) * 0.25f;
}

// log10 mel energies of frames [t_begin, t_end) into their columns of `mel`.
void WhisperMel::frames_to_mel(const std::vector<float>& padded, int t_begin, int t_end,
                               std::vector<float>& mel) const {
    constexpr int G = FRAME_GROUP;
    std::vector<double> xs(static_cast<size_t>(n_fft) * G);       // xs[n*G + j]: sample n of frame t0+j
    std::vector<double> power(static_cast<size_t>(n_freq) * G);   // power[k*G + j]
    std::vector<double> energy(static_cast<size_t>(n_mels) * G);  // energy[m*G + j]

    for (int t0 = t_begin; t0 < t_end; t0 += G) {
        const int g = std::min(G, t_end - t0);
        for (int n = 0; n < n_fft; ++n) {
            for (int j = 0; j < G; ++j) {
                const float x = j < g ? padded[static_cast<size_t>(t0 + j) * hop + n] * window[n] : 0.0f;
                xs[static_cast<size_t>(n) * G + j] = static_cast<double>(x);
            }
        }

        group_power(xs.data(), dft_cos.data(), dft_sin.data(), n_fft, n_freq, power.data());

        group_band_energy(power.data(), filters.data(), n_freq, n_mels, energy.data());
        for (int m = 0; m < n_mels; ++m) {
            for (int j = 0; j < g; ++j) {
                const double e = energy[static_cast<size_t>(m) * G + j];
                mel[static_cast<size_t>(m) * n_frames + t0 + j] = static_cast<float>(std::log10(std::max(e, 1e-10)));
            }
        }
    }
}

}  // namespace zv
