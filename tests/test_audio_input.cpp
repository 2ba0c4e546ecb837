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
using zv::WavInfo;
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
        EXPECT_EQ(zv::resampled_length(c.in.size(), c.src, c.dst), c.want.size()) << c.src << " -> " << c.dst;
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

// sox's ADPCM encoders: one second of a sine at any rate comes back at its level.
TEST(LoadAudio, SoxAdpcmFilesDecode) {
    for (const char* encoding : {"ms-adpcm", "ima-adpcm"}) {
        for (const char* channels : {"1", "2"}) {
            for (int rate : {8000, 44100}) {
                const std::string path = temp_path("adpcm.wav");
                const auto r = zv::test::run_process({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", channels,
                                                      "-e", encoding, path, "synth", "1", "sine", "440", "vol", "0.5"});
                ASSERT_EQ(r.exit_code, 0) << r.err;
                Audio audio;
                ASSERT_TRUE(zv::load_audio_16k_mono(path, audio)) << encoding << " " << channels << " " << rate;
                EXPECT_NEAR(static_cast<double>(audio.samples.size()), 16000.0, 16000.0 * 0.05) << encoding;
                double energy = 0.0;
                for (float s : audio.samples) energy += static_cast<double>(s) * s;
                EXPECT_NEAR(std::sqrt(energy / audio.samples.size()), 0.5 / std::sqrt(2.0), 0.02)
                    << encoding << ", " << channels << " channels, " << rate << " Hz";
            }
        }
    }
}

TEST(LoadAudio, SoxAiffDecodes) {
    const std::string path = temp_path("sox.aiff");
    const auto r = zv::test::run_process({"/usr/bin/sox", "-n", "-r", "8000", "-c", "2", "-b", "16", "-t", "aiff", path,
                                          "synth", "1", "sine", "440", "vol", "0.5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Audio audio;
    ASSERT_TRUE(zv::load_audio_16k_mono(path, audio));
    EXPECT_EQ(audio.samples.size(), 16000u);
}

// An ADPCM file at 8000 Hz: fmt tag, channels, the format's extra bytes and
// the blocks, whose first one sets the block size.
std::string adpcm_wav(int tag, int channels, const std::string& extra, const std::vector<std::string>& blocks) {
    std::string data;
    for (const std::string& b : blocks) data += b;
    const size_t align = blocks.empty() ? 0 : blocks[0].size();
    std::string fmt;
    put(fmt, static_cast<uint64_t>(tag), 2);
    put(fmt, static_cast<uint64_t>(channels), 2);
    put(fmt, 8000, 4);
    put(fmt, 8000 * align, 4);
    put(fmt, align, 2);
    put(fmt, 4, 2);
    put(fmt, extra.size(), 2);
    fmt += extra;
    std::string s = "WAVEfmt ";
    put(s, fmt.size(), 4);
    s += fmt + "data";
    put(s, data.size(), 4);
    s += data;
    std::string riff = "RIFF";
    put(riff, s.size(), 4);
    return riff + s;
}

// MS-ADPCM, mono: samples per block and the seven standard coefficient pairs.
std::string ms_extra(int samples_per_block) {
    const int coeffs[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
    std::string e;
    put(e, static_cast<uint64_t>(samples_per_block), 2);
    put(e, 7, 2);
    for (const auto& c : coeffs) {
        put(e, static_cast<uint64_t>(static_cast<uint16_t>(c[0])), 2);
        put(e, static_cast<uint64_t>(static_cast<uint16_t>(c[1])), 2);
    }
    return e;
}

// A mono MS-ADPCM block: predictor, delta, two zero samples, then nibble bytes.
std::string ms_block(int predictor, int delta, const std::string& nibbles) {
    std::string b;
    put(b, static_cast<uint64_t>(predictor), 1);
    put(b, static_cast<uint64_t>(static_cast<uint16_t>(delta)), 2);
    put(b, 0, 4);
    return b + nibbles;
}

// A mono IMA-ADPCM block: a zero sample, the step index, a reserved byte, nibbles.
std::string ima_block(int step, const std::string& nibbles) {
    std::string b;
    put(b, 0, 2);
    put(b, static_cast<uint64_t>(step), 1);
    put(b, 0, 1);
    return b + nibbles;
}

std::string float_wav(std::vector<float> values, int rate) {
    std::vector<double> v(values.begin(), values.end());
    return wav_bytes(v, 1, rate, 32, true);
}

// An AIFF file whose COMM chunk holds `channels` and `bits`, at 8000 Hz.
std::string aiff_comm(int channels, int bits) {
    const unsigned char comm[] = {0,
                                  0,
                                  0,
                                  18,
                                  static_cast<unsigned char>(channels >> 8),
                                  static_cast<unsigned char>(channels),
                                  0,
                                  0,
                                  0,
                                  1,
                                  static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits),
                                  0x40,
                                  0x0b,
                                  0xfa,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
    return std::string(
               "FORM\0\0\0\x2e"
               "AIFFCOMM",
               16) +
           std::string(reinterpret_cast<const char*>(comm), sizeof(comm));
}

// `bytes` with the little-endian chunk size at `at` replaced.
std::string chunk_size(std::string bytes, size_t at, uint32_t size) {
    std::string le;
    put(le, size, 4);
    return bytes.replace(at, 4, le);
}

// Input that once drove the decoder out of its tables, overflowed its
// arithmetic, sent it round in circles, asked for billions of samples or
// reached the encoder as NaN:
// one line naming the problem, and the audio left as it was.
TEST(LoadAudio, HostileFilesAreRefusedWithOneLine) {
    const std::string quiet(25, '\0');
    const float inf = INFINITY;
    struct Case {
        std::string name;
        std::string bytes;
        std::string line;  // after the path
    } cases[] = {
        {"one-hz.wav", wav_bytes(std::vector<double>(140000, 0.0), 1, 1, 8, false),
         "check_wav_length: @ lasts 38:53:20.0 (140000 frames at 1 Hz), longer than the 37:16:57.7 one run can hold"},
        {"predictor.wav", adpcm_wav(2, 1, ms_extra(52), {ms_block(0, 16, quiet), ms_block(7, 16, quiet)}),
         "load_audio_16k_mono: @: MS-ADPCM block 1: predictor 7 is not below 7"},
        {"delta.wav", adpcm_wav(2, 1, ms_extra(52), {ms_block(0, 32767, std::string(25, '\x88'))}),
         "load_audio_16k_mono: @: MS-ADPCM block 0: its step size grows past 32 bits"},
        {"ms-align.wav", adpcm_wav(2, 1, ms_extra(2), {std::string(6, '\0')}),
         "load_audio_16k_mono: @: MS-ADPCM blocks of 6 bytes for 1 channels"},
        {"ima-step.wav", adpcm_wav(0x11, 1, std::string("\xf9\x01", 2), {ima_block(0, "abcd"), ima_block(89, "abcd")}),
         "load_audio_16k_mono: @: IMA-ADPCM block 1: step index 89 is not below 89"},
        {"bits.aiff", aiff_comm(65535, 65288), "load_audio_16k_mono: @: AIFF samples of 65288 bits"},
        {"fmt-size.wav", chunk_size(wav_bytes({0.25}, 1, 16000, 16, false), 16, 0xfffffff8u),
         "load_audio_16k_mono: @: its 'fmt ' chunk of 4294967288 bytes runs past the end of the file"},
        {"nan.wav", float_wav({0.5f, NAN, 0.25f}, 16000),
         "load_audio_16k_mono: @ holds samples that are not finite (NaN or infinity)"},
        {"inf.wav", float_wav({-inf, 0.0f}, 16000),
         "load_audio_16k_mono: @ holds samples that are not finite (NaN or infinity)"},
        // finite, but their difference overflows while resampling
        {"huge.wav", float_wav({-3e38f, 3e38f}, 8000),
         "load_audio_16k_mono: @ holds samples that are not finite (NaN or infinity)"},
    };
    for (const Case& c : cases) {
        const std::string path = write_file(c.name, c.bytes);
        std::string line = c.line;
        line.replace(line.find('@'), 1, path);
        Audio audio;
        audio.samples = {0.5f};
        audio.sample_rate = 8000;
        LogCapture log;
        EXPECT_FALSE(zv::load_audio_16k_mono(path, audio)) << c.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{"0:" + line}) << c.name;
        EXPECT_EQ(audio.samples, floats({0.5f})) << c.name;
        EXPECT_EQ(audio.sample_rate, 8000) << c.name;
    }
}

// The checks refuse only what is out of range: the last predictor, a delta
// that stays within 32 bits and the last step index decode.
TEST(LoadAudio, AdpcmBlocksAtTheLimitsDecode) {
    const std::string quiet(25, '\0');
    const std::string cases[] = {
        adpcm_wav(2, 1, ms_extra(52),
                  {ms_block(6, 16, quiet), ms_block(6, 32767, std::string(2, '\x88') + quiet.substr(2))}),
        adpcm_wav(0x11, 1, std::string("\xf9\x01", 2), {ima_block(88, "abcd")}),
    };
    for (const std::string& bytes : cases) {
        Audio audio;
        EXPECT_TRUE(zv::load_audio_16k_mono(write_file("limits.wav", bytes), audio));
        EXPECT_FALSE(audio.samples.empty());
    }
}

TEST(ProbeWav, ReadsTheHeaderOnly) {
    WavInfo info;
    const std::string path =
        write_file("probe.wav", wav_bytes(std::vector<double>(2 * 441, 0.25), 2, 44100, 16, false));
    ASSERT_TRUE(zv::probe_wav(path, info));
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.frames, 441u);
    EXPECT_EQ(info.samples_16k, 160u);
    EXPECT_DOUBLE_EQ(zv::wav_seconds(info), 0.01);

    // A header announcing more frames than the file holds is refused before anything is allocated.
    const std::string cut =
        write_file("cut.wav", wav_bytes(std::vector<double>(100, 0.25), 1, 16000, 16, false, 1 << 30));
    LogCapture log;
    EXPECT_FALSE(zv::probe_wav(cut, info));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"0:failed to open wav: " + cut});
}

TEST(FormatDuration, Cases) {
    const std::pair<double, std::string> cases[] = {
        {0.0, "0:00.0"},
        {7.04, "0:07.0"},
        {61.5, "1:01.5"},
        {3723.5, "1:02:03.5"},
        {140000.0, "38:53:20.0"},
        {-1.0, "0:00.0"},
        {1.8e19, "5000000000000000:00:00.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::format_duration(c.first), c.second) << c.first;
}

}  // namespace
