#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "log_capture.h"
#include "process.h"
#include "zv/audio_input.h"

namespace {

using zv::Audio;
using zv::resample_linear;
using zv::test::LogCapture;
using zv::test::temp_path;

void put(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A canonical RIFF/WAVE file. Values are full-scale fractions in [-1, 1),
// interleaved; `bits` 8 (unsigned), 16, 24, 32 (signed) or 32 float.
std::string wav_bytes(const std::vector<double>& values, int channels, int rate, int bits, bool is_float,
                      int64_t announced_frames = -1) {
    std::string data;
    for (double v : values) {
        if (is_float) {
            const float f = static_cast<float>(v);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            put(data, u, 4);
        } else if (bits == 8) {
            put(data, static_cast<uint64_t>(std::lround(v * 128.0) + 128), 1);
        } else {
            const int64_t q = std::llround(std::ldexp(v, bits - 1));
            put(data, static_cast<uint64_t>(q), bits / 8);
        }
    }
    const int block = channels * bits / 8;
    const uint64_t data_size = announced_frames < 0 ? data.size() : static_cast<uint64_t>(announced_frames) * block;
    std::string s = "RIFF";
    put(s, 36 + data_size, 4);
    s += "WAVEfmt ";
    put(s, 16, 4);
    put(s, is_float ? 3 : 1, 2);
    put(s, static_cast<uint64_t>(channels), 2);
    put(s, static_cast<uint64_t>(rate), 4);
    put(s, static_cast<uint64_t>(rate) * block, 4);
    put(s, static_cast<uint64_t>(block), 2);
    put(s, static_cast<uint64_t>(bits), 2);
    s += "data";
    put(s, data_size, 4);
    return s + data;
}

std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = temp_path(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

std::vector<float> floats(std::initializer_list<float> v) { return v; }

TEST(ResampleLinear, Cases) {
    struct Case {
        std::vector<float> in;
        int src, dst;
        std::vector<float> want;
    } cases[] = {
        {floats({0, 1}), 8000, 16000, floats({0, 0.5f, 1, 1})},      // last sample held, not extrapolated
        {floats({0, 1, 2, 3, 4, 5}), 48000, 16000, floats({0, 3})},  // every third sample, no filter
        {floats({0, 3}), 16000, 24000, floats({0, 2, 3})},
        {floats({0.25f}), 44100, 16000, {}},  // floor(0.36) = 0 samples
        {{}, 8000, 16000, {}},
        {floats({1, -2, 3}), 16000, 16000, floats({1, -2, 3})},
        {floats({1, 2}), 0, 16000, {}},
        {floats({1, 2}), 16000, -1, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resample_linear(c.in, c.src, c.dst), c.want) << c.src << " -> " << c.dst;
    }
}

TEST(ResampleLinear, OneSecondOfAnyRateIsSixteenThousandSamples) {
    for (int rate : {8000, 11025, 22050, 24000, 32000, 44100, 48000, 96000, 384000}) {
        EXPECT_EQ(resample_linear(std::vector<float>(static_cast<size_t>(rate), 0.5f), rate, 16000).size(), 16000u)
            << rate;
    }
}

TEST(LoadAudio, JfkSample) {
    const std::string path = ZV_SAMPLES_DIR "/jfk.wav";
    Audio audio;
    ASSERT_TRUE(zv::load_audio_16k_mono(path, audio));
    EXPECT_EQ(audio.sample_rate, 16000);
    ASSERT_EQ(audio.samples.size(), 176000u);

    // A 16 kHz mono file passes through bit for bit: compare with sox's own decoding.
    const std::string raw = temp_path("jfk.s16");
    ASSERT_EQ(zv::test::run_process({"/usr/bin/sox", path, "-t", "s16", raw}).exit_code, 0);
    std::string bytes;
    FILE* f = fopen(raw.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
    fclose(f);
    ASSERT_EQ(bytes.size(), 2 * audio.samples.size());
    for (size_t i = 0; i < audio.samples.size(); ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + 2 * i, 2);
        ASSERT_EQ(audio.samples[i], static_cast<float>(s) / 32768.0f) << i;
    }
}

// Every sample encoding with 1, 2 and 6 channels: the mono result is the mean of the channels.
TEST(LoadAudio, EncodingsAndChannels) {
    struct Enc {
        int bits;
        bool is_float;
        double tol;  // 8-bit decoding scales by 2/255, not 1/128
    } encodings[] = {{8, false, 1.0 / 127}, {16, false, 1e-7}, {24, false, 1e-7}, {32, false, 1e-7}, {32, true, 1e-7}};
    for (const Enc& e : encodings) {
        for (int channels : {1, 2, 6}) {
            const int frames = 50;
            std::vector<double> values;
            std::vector<double> want;
            for (int i = 0; i < frames; ++i) {
                double sum = 0.0;
                for (int c = 0; c < channels; ++c) {
                    const double v = std::round(std::sin(0.37 * i + c) * 0.8 * 64) / 128;  // exact in 8 bits
                    values.push_back(v);
                    sum += v;
                }
                want.push_back(sum / channels);
            }
            const std::string path = write_file("enc.wav", wav_bytes(values, channels, 16000, e.bits, e.is_float));
            Audio audio;
            ASSERT_TRUE(zv::load_audio_16k_mono(path, audio)) << e.bits << " bits, " << channels << " channels";
            ASSERT_EQ(audio.samples.size(), static_cast<size_t>(frames));
            for (int i = 0; i < frames; ++i) {
                EXPECT_NEAR(audio.samples[i], want[i], e.tol) << e.bits << " bits, " << channels << " ch, frame " << i;
            }
        }
    }
}

TEST(LoadAudio, OppositeStereoChannelsCancel) {
    std::vector<double> values;
    for (int i = 0; i < 64; ++i) {
        const double v = std::sin(0.1 * i) * 0.5;
        values.push_back(v);
        values.push_back(-v);
    }
    Audio audio;
    ASSERT_TRUE(zv::load_audio_16k_mono(write_file("cancel.wav", wav_bytes(values, 2, 16000, 32, true)), audio));
    ASSERT_EQ(audio.samples.size(), 64u);
    for (float s : audio.samples) EXPECT_EQ(s, 0.0f);
}

// Files made by sox: every rate becomes one second at 16 kHz, at the sine's level.
TEST(LoadAudio, SoxFilesOfManyRates) {
    const char* formats[][2] = {{"8", "unsigned-integer"},
                                {"16", "signed-integer"},
                                {"24", "signed-integer"},
                                {"32", "signed-integer"},
                                {"32", "floating-point"}};
    int k = 0;
    for (int rate : {8000, 11025, 22050, 44100, 48000, 96000}) {
        for (const char* channels : {"1", "2", "6"}) {
            const auto& fmt = formats[k++ % 5];
            const std::string path = temp_path("sox.wav");
            const auto r =
                zv::test::run_process({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", channels, "-b", fmt[0],
                                       "-e", fmt[1], path, "synth", "1", "sine", "440", "vol", "0.5"});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            Audio audio;
            ASSERT_TRUE(zv::load_audio_16k_mono(path, audio)) << rate << " Hz";
            EXPECT_EQ(audio.sample_rate, 16000);
            ASSERT_EQ(audio.samples.size(), 16000u) << rate << " Hz";
            double energy = 0.0;
            for (float s : audio.samples) energy += static_cast<double>(s) * s;
            EXPECT_NEAR(std::sqrt(energy / 16000), 0.5 / std::sqrt(2.0), 0.01)
                << rate << " Hz, " << channels << " channels, " << fmt[0] << " " << fmt[1];
        }
    }
}

TEST(LoadAudio, ZeroFramesIsEmptySuccess) {
    Audio audio;
    audio.samples = {1.0f, 2.0f};
    ASSERT_TRUE(zv::load_audio_16k_mono(write_file("zero.wav", wav_bytes({}, 2, 44100, 16, false)), audio));
    EXPECT_TRUE(audio.samples.empty());
    EXPECT_EQ(audio.sample_rate, 16000);
}

TEST(LoadAudio, UndecodableFilesLeaveAudioUntouched) {
    const std::string good = wav_bytes(std::vector<double>(100, 0.25), 1, 16000, 16, false);
    const std::string cases[] = {
        temp_path("missing.wav"),
        write_file("empty.wav", ""),
        write_file("text.wav", "this is not a wave file, just some text\n"),
        write_file("header.wav", good.substr(0, 30)),  // cut inside "fmt "
        write_file("short.wav", wav_bytes(std::vector<double>(100, 0.25), 1, 16000, 16, false, 200)),  // data cut off
    };
    for (const std::string& path : cases) {
        Audio audio;
        audio.samples = {0.5f};
        audio.sample_rate = 8000;
        LogCapture log;
        EXPECT_FALSE(zv::load_audio_16k_mono(path, audio)) << path;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"0:failed to open wav: " + path});
        EXPECT_EQ(audio.samples, floats({0.5f}));
        EXPECT_EQ(audio.sample_rate, 8000);
    }
}

}  // namespace
