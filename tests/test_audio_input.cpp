#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "log_capture.h"
#include "process.h"
#include "tiny_model.h"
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

// `bytes` with the `n`-byte little-endian field at `at` replaced.
std::string patched(std::string bytes, size_t at, uint64_t value, int n) {
    std::string le;
    put(le, value, n);
    return bytes.replace(at, static_cast<size_t>(n), le);
}

std::string write_to(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

std::string write_file(const std::string& name, const std::string& bytes) { return write_to(temp_path(name), bytes); }

std::vector<float> floats(std::initializer_list<float> v) { return v; }

// Writes the file where a stream can seek as far as 2^63 (tmpfs), so that a
// decoder stepping towards a chunk size near 2^64 takes hours there; to a
// temporary file elsewhere. The caller removes it.
std::string write_far_seeking(const std::string& name, const std::string& bytes) {
    return access("/dev/shm", W_OK) == 0 ? write_to("/dev/shm/zv-test-" + std::to_string(getpid()) + "-" + name, bytes)
                                         : write_file(name, bytes);
}

const std::string& scripted_model() {
    static const std::string path = [] {
        zv::test::TinyModelOptions options;
        options.script = zv::test::demo_script();
        const std::string p = temp_path("scripted.gguf");
        EXPECT_TRUE(zv::test::write_tiny_model(p, options));
        return p;
    }();
    return path;
}

// The file as `zelvane transcribe` meets it, on a model that always says the
// same words: exit code 0 and a transcript when `line` is empty; otherwise
// exit code 1, no output and `line` among the errors.
void expect_transcribe(const std::string& path, const std::string& line) {
    const zv::test::ProcessResult r =
        zv::test::run_process({zv::test::zelvane_path(), "transcribe", scripted_model(), path});
    if (line.empty()) {
        EXPECT_EQ(r.exit_code, 0) << path << "\n" << r.err;
        EXPECT_NE(r.out, "") << path;
        return;
    }
    EXPECT_EQ(r.exit_code, 1) << path << "\n" << r.err;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_NE(r.err.find("[zv E] " + line + "\n"), std::string::npos) << r.err;
}

// `path` refused with the error `line` alone and the audio left as it was,
// and the same through zelvane.
void expect_refused(const std::string& path, const std::string& line) {
    Audio audio;
    audio.samples = {0.5f};
    audio.sample_rate = 8000;
    LogCapture log;
    EXPECT_FALSE(zv::load_audio_16k_mono(path, audio)) << path;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"0:" + line});
    EXPECT_EQ(audio.samples, floats({0.5f})) << path;
    EXPECT_EQ(audio.sample_rate, 8000) << path;
    expect_transcribe(path, line);
}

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

// A RIFF chunk's id and size.
std::string chunk_header(const char* id, uint64_t size) {
    std::string h(id, 4);
    put(h, size, 4);
    return h;
}

// A RIFF chunk, padded to an even length.
std::string chunk(const char* id, const std::string& body) {
    return chunk_header(id, body.size()) + body + std::string(body.size() % 2, '\0');
}

std::string riff(const std::string& chunks) {
    std::string s = "RIFF";
    put(s, 4 + chunks.size(), 4);
    return s + "WAVE" + chunks;
}

// An RF64 file, whose 'ds64' chunk gives the data size (that of `data` unless
// `data_size` is set) and the frame count.
std::string rf64(const std::string& fmt, const std::string& data, uint64_t frames, int64_t data_size = -1) {
    std::string ds64;
    put(ds64, 0, 8);  // the RIFF size, which nothing reads
    put(ds64, data_size < 0 ? data.size() : static_cast<uint64_t>(data_size), 8);
    put(ds64, frames, 8);
    put(ds64, 0, 4);  // no table
    std::string s = "RF64";
    put(s, 0xffffffff, 4);
    return s + "WAVE" + chunk("ds64", ds64) + chunk("fmt ", fmt) + chunk_header("data", 0xffffffff) + data;
}

const unsigned char W64_RIFF[16] = {'r',  'i',  'f',  'f',  0x2e, 0x91, 0xcf, 0x11,
                                    0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
const unsigned char W64_TAIL[12] = {0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a};

// A W64 name: the RIFF name, then W64_TAIL.
std::string w64_guid(const char* name) {
    return std::string(name, 4) + std::string(reinterpret_cast<const char*>(W64_TAIL), sizeof(W64_TAIL));
}

// A W64 chunk's GUID and its size, which counts this 24-byte header.
std::string w64_header(const char* name, uint64_t size) {
    std::string h = w64_guid(name);
    put(h, size, 8);
    return h;
}

// A W64 chunk whose body is zero-padded to a multiple of 8 bytes: dr_wav skips
// size % 8 bytes after a chunk, so only then does it read the chunks as laid out.
std::string w64_chunk(const char* name, std::string body) {
    body.resize((body.size() + 7) / 8 * 8, '\0');
    return w64_header(name, 24 + body.size()) + body;
}

std::string w64(const std::string& chunks) {
    std::string s(reinterpret_cast<const char*>(W64_RIFF), sizeof(W64_RIFF));
    put(s, 40 + chunks.size(), 8);
    return s + w64_guid("wave") + chunks;
}

// The canonical file `wav` (from wav_bytes) laid out as W64.
std::string as_w64(const std::string& wav) {
    return w64(w64_chunk("fmt ", wav.substr(20, 16)) + w64_chunk("data", wav.substr(44)));
}

// A W64 file whose 'fact' chunk gives the frame count; its data chunk's size
// counts `data` unless `data_size` is set.
std::string w64_with_frames(const std::string& fmt, const std::string& data, uint64_t frames, int64_t data_size = -1) {
    std::string fact;
    put(fact, frames, 8);
    std::string samples = w64_chunk("data", data);
    if (data_size >= 0) samples = patched(samples, 16, 24 + static_cast<uint64_t>(data_size), 8);
    return w64(w64_chunk("fmt ", fmt) + w64_chunk("fact", fact) + samples);
}

// The format chunk of ADPCM at 8000 Hz: tag, channels, block size, the
// format's extra bytes.
std::string adpcm_fmt(int tag, int channels, size_t align, const std::string& extra) {
    std::string fmt;
    put(fmt, static_cast<uint64_t>(tag), 2);
    put(fmt, static_cast<uint64_t>(channels), 2);
    put(fmt, 8000, 4);
    put(fmt, 8000 * align, 4);
    put(fmt, align, 2);
    put(fmt, 4, 2);
    put(fmt, extra.size(), 2);
    return fmt + extra;
}

// An ADPCM file at 8000 Hz whose first block sets the block size.
std::string adpcm_wav(int tag, int channels, const std::string& extra, const std::vector<std::string>& blocks) {
    std::string data;
    for (const std::string& b : blocks) data += b;
    return riff(chunk("fmt ", adpcm_fmt(tag, channels, blocks.empty() ? 0 : blocks[0].size(), extra)) +
                chunk("data", data));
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

const std::string IMA_EXTRA("\xf9\x01", 2);  // samples per block

std::string float_wav(std::vector<float> values, int rate) {
    std::vector<double> v(values.begin(), values.end());
    return wav_bytes(v, 1, rate, 32, true);
}

void put_be(std::string& s, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Sample rates as AIFF's 80-bit extended floats: sign and exponent, then the
// significand with its integer bit.
const std::string RATE_8000("\x40\x0b\xfa\0\0\0\0\0\0\0", 10);
const std::string RATE_MINUS_2_63("\xc0\x3e\x80\0\0\0\0\0\0\0", 10);

// An AIFF file whose COMM chunk holds `channels`, `bits` and `rate`, and no
// samples; an AIFC file with the `compression` type when one is given.
std::string aiff_comm(int channels, int bits, const std::string& rate, const std::string& compression = "") {
    std::string comm;
    put_be(comm, static_cast<uint64_t>(channels), 2);
    put_be(comm, 1, 4);  // frames
    put_be(comm, static_cast<uint64_t>(bits), 2);
    comm += rate;
    if (!compression.empty()) comm += compression + std::string(2, '\0');  // and an empty name
    std::string s = "FORM";
    put_be(s, 12 + comm.size(), 4);
    s += compression.empty() ? "AIFFCOMM" : "AIFCCOMM";
    put_be(s, comm.size(), 4);
    return s + comm;
}

// Files that dr_wav cannot decode, or refuses by itself before it could
// mishandle them: its one line, and the audio left as it was.
TEST(LoadAudio, UndecodableFilesLeaveAudioUntouched) {
    const std::string good = wav_bytes(std::vector<double>(100, 0.25), 1, 16000, 16, false);
    const std::string chunks = good.substr(12);  // 'fmt ' and 'data'
    std::string w64_pcm = as_w64(good);
    w64_pcm.insert(40, w64_header("junk", uint64_t{1} << 63));
    std::string rf64_pcm = rf64(good.substr(20, 16), good.substr(44), 100);
    rf64_pcm = patched(rf64_pcm, 16, 0, 4);  // a 'ds64' chunk of 0 bytes
    const std::string cases[] = {
        temp_path("missing.wav"),
        write_file("empty.wav", ""),
        write_file("text.wav", "this is not a wave file, just some text\n"),
        write_file("header.wav", good.substr(0, 30)),  // cut inside "fmt "
        write_file("short.wav", wav_bytes(std::vector<double>(100, 0.25), 1, 16000, 16, false, 200)),  // data cut off
        // dr_wav has no step for index 89 and stops reading
        write_file("ima-step.wav", adpcm_wav(0x11, 1, IMA_EXTRA, {ima_block(0, "abcd"), ima_block(89, "abcd")})),
        write_file("bits.wav", patched(good, 34, 65, 2)),  // samples of 65 bits
        // dr_wav refuses 65535 channels; on the way its product of channels and bits would overflow
        write_file("bits.aiff", aiff_comm(65535, 65288, RATE_8000)),
        write_file("junk.wav", riff(chunk_header("junk", 0xc0000000u) + chunks)),  // 3 GB past the end
        // sizes that dr_wav underflows, or takes from 64 bits, and seeks towards in 2 GB steps
        write_far_seeking("fact.wav", riff(chunk_header("fact", 0) + chunks)),
        write_far_seeking("ds64.wav", rf64_pcm),
        write_far_seeking("junk.w64", w64_pcm),
        // 'fmt ' chunks whose rest dr_wav skips by an int: the seek turns back
        // over the chunks before, or falls short, and dr_wav stops where it
        // lands (a W64 file cut after the chunk's fields)
        write_file("fmt-back.rf64", patched(rf64(good.substr(20, 16), good.substr(44), 100), 52, 0xffffffeeu, 4)),
        write_file("fmt-short.w64", patched(as_w64(good), 56, 0x100000050u, 8).substr(0, 80) + std::string(2, '\0')),
    };
    for (const std::string& path : cases) {
        expect_refused(path, "failed to open wav: " + path);
        if (path.rfind("/dev/shm/", 0) == 0) unlink(path.c_str());
    }
}

// Input that once drove the decoder out of its tables, overflowed its
// arithmetic, sent it round in circles, asked for billions of samples or
// reached the encoder as NaN:
// one line naming the problem, and the audio left as it was.
TEST(LoadAudio, HostileFilesAreRefusedWithOneLine) {
    const std::string quiet(25, '\0');
    const std::string RATE_LINE =
        "load_audio_16k_mono: @: its sample rate of -9223372036854775808 Hz (an 80-bit float of -2^63) overflows the "
        "decoder's conversion to a 64-bit integer";
    const float inf = INFINITY;
    const std::string ms_fmt = adpcm_fmt(2, 1, 32, ms_extra(52));
    struct Case {
        std::string name;
        std::string bytes;
        std::string line;  // after the path
    } cases[] = {
        {"one-hz.wav", wav_bytes(std::vector<double>(140000, 0.0), 1, 1, 8, false),
         "check_wav_length: @ lasts 38:53:20.0 (140000 frames at 1 Hz), longer than the 37:16:57.7 one run can hold"},
        {"predictor.wav", adpcm_wav(2, 1, ms_extra(52), {ms_block(0, 16, quiet), ms_block(7, 16, quiet)}),
         "load_audio_16k_mono: @: MS-ADPCM block 1: predictor 7 is not below 7"},
        // the frame count reaches into the second block's nibbles
        {"predictor.rf64", rf64(ms_fmt, ms_block(0, 16, quiet) + ms_block(9, 16, quiet), 104),
         "load_audio_16k_mono: @: MS-ADPCM block 1: predictor 9 is not below 7"},
        // each nibble 8 triples the delta, whose sixth product passes 2^31
        {"delta.wav", adpcm_wav(2, 1, ms_extra(52), {ms_block(0, 32767, std::string(25, '\x88'))}),
         "load_audio_16k_mono: @: MS-ADPCM block 0: its step size grows past 32 bits"},
        // the rest of a 'fmt ' chunk, skipped by an int, takes dr_wav back to the chunk's start
        {"fmt-size.wav", patched(wav_bytes({0.25}, 1, 16000, 16, false), 16, 0xfffffff8u, 4),
         "load_audio_16k_mono: @: its 'fmt ' chunk of 4294967288 bytes is longer than the 2 GB the decoder can skip: "
         "it seeks back round a circle for ever"},
        // ... or to a chunk before it, from which dr_wav comes back to it
        {"fmt-size-lap.wav",
         riff(chunk("junk", "four") + chunk_header("fmt ", 0xffffffecu) +
              wav_bytes({0.25}, 1, 16000, 16, false).substr(20, 16) + std::string(2, '\0')),
         "load_audio_16k_mono: @: its 'fmt ' chunk of 4294967276 bytes is longer than the 2 GB the decoder can skip: "
         "it seeks back round a circle for ever"},
        {"fmt-size.w64", patched(as_w64(wav_bytes({0.25}, 1, 16000, 16, false)), 56, 0, 8),
         "load_audio_16k_mono: @: its 'fmt ' chunk of 0 bytes is shorter than its own header: the decoder seeks back "
         "round a circle for ever"},
        // dr_wav's conversion of the 80-bit sample rate negates -2^63
        {"rate.aiff", aiff_comm(1, 16, RATE_MINUS_2_63), RATE_LINE},
        {"rate.aifc", aiff_comm(1, 8, RATE_MINUS_2_63, "alaw"), RATE_LINE},
        {"nan.wav", float_wav({0.5f, NAN, 0.25f}, 16000),
         "load_audio_16k_mono: @ holds samples that are not finite as 32-bit floats (NaN or infinity)"},
        {"inf.wav", float_wav({-inf, 0.0f}, 16000),
         "load_audio_16k_mono: @ holds samples that are not finite as 32-bit floats (NaN or infinity)"},
        // finite, but their difference overflows while resampling
        {"huge.wav", float_wav({-3e38f, 3e38f}, 8000),
         "load_audio_16k_mono: @: its samples are not finite after resampling to 16000 Hz"},
    };
    for (const Case& c : cases) {
        const std::string path = write_file(c.name, c.bytes);
        std::string line = c.line;
        line.replace(line.find('@'), 1, path);
        expect_refused(path, line);
    }
}

// What dr_wav decodes without fault loads, however close to a limit: the last
// predictor and step index, a large delta that the nibbles keep in range,
// blocks shorter than their own header, and faults in blocks past the frame
// count of an RF64 or W64 file, which dr_wav never reads.
TEST(LoadAudio, AdpcmBlocksAtTheLimitsDecode) {
    const std::string quiet(25, '\0');
    const std::string ms_fmt = adpcm_fmt(2, 1, 32, ms_extra(52));
    const std::string overflowing = ms_block(0, 32767, std::string(25, '\x88'));
    struct Case {
        std::string name;
        std::string bytes;
        size_t samples;  // at 16 kHz: two per frame
    } cases[] = {
        {"limits.wav",
         adpcm_wav(2, 1, ms_extra(52),
                   {ms_block(6, 16, quiet), ms_block(6, 32767, std::string(2, '\x88') + quiet.substr(2))}),
         208},
        {"step.wav", adpcm_wav(0x11, 1, IMA_EXTRA, {ima_block(88, "abcd")}), 18},
        // five nibbles 8 take the delta to 7962381; then nibble 0 multiplies it by 230, not 768
        {"delta.wav", adpcm_wav(2, 1, ms_extra(52), {ms_block(0, 32767, "\x88\x88\x80" + quiet.substr(3))}), 104},
        {"predictor.rf64", rf64(ms_fmt, ms_block(0, 16, quiet) + ms_block(9, 16, quiet), 52), 104},
        {"delta.w64", w64_with_frames(ms_fmt, ms_block(0, 16, quiet) + overflowing, 52), 104},
        {"step.w64", w64_with_frames(adpcm_fmt(0x11, 1, 8, IMA_EXTRA), ima_block(0, "abcd") + ima_block(89, "abcd"), 9),
         18},
        // blocks of 6 bytes: dr_wav reads the first header and then nibbles on as one long block
        {"short-blocks.rf64", rf64(adpcm_fmt(2, 1, 6, ms_extra(2)), ms_block(0, 16, std::string(5, '\0')), 10), 20},
    };
    for (const Case& c : cases) {
        const std::string path = write_file(c.name, c.bytes);
        Audio audio;
        EXPECT_TRUE(zv::load_audio_16k_mono(path, audio)) << c.name;
        EXPECT_EQ(audio.samples.size(), c.samples) << c.name;
        expect_transcribe(path, "");
    }
}

// Loads both files and expects the same samples from each.
void expect_same_samples(const std::string& name, const std::string& bytes, const std::string& intact) {
    Audio want, got;
    ASSERT_TRUE(zv::load_audio_16k_mono(write_file("intact-" + name, intact), want)) << name;
    const std::string path = write_file(name, bytes);
    EXPECT_TRUE(zv::load_audio_16k_mono(path, got)) << name;
    EXPECT_FALSE(want.samples.empty()) << name;
    EXPECT_EQ(got.samples, want.samples) << name;
    expect_transcribe(path, "");
}

// dr_wav's ADPCM decoders read on to the frame count of an RF64 'ds64' or a
// W64 'fact' chunk, past a data chunk that claims fewer bytes: those files
// decode to the samples of the intact file.
TEST(LoadAudio, AdpcmReadsOnPastItsDataChunk) {
    const std::string ms_fmt = adpcm_fmt(2, 1, 32, ms_extra(52));
    std::string nibbles;
    for (int i = 0; i < 13; ++i) nibbles += "\x41\x23";  // the delta shrinks over each pair
    const std::string ms_data = ms_block(0, 16, nibbles.substr(0, 25)) + ms_block(3, 40, nibbles.substr(1, 25));
    const std::string ima_fmt = adpcm_fmt(0x11, 1, 8, IMA_EXTRA);
    const std::string ima_data = ima_block(0, "abcd") + ima_block(20, "dcba");
    const struct {
        std::string name, bytes, intact;
    } cases[] = {
        {"ms-0.rf64", rf64(ms_fmt, ms_data, 104, 0), rf64(ms_fmt, ms_data, 104)},
        {"ms-7.rf64", rf64(ms_fmt, ms_data, 104, 7), rf64(ms_fmt, ms_data, 104)},
        {"ima-0.rf64", rf64(ima_fmt, ima_data, 18, 0), rf64(ima_fmt, ima_data, 18)},
        {"ms-0.w64", w64_with_frames(ms_fmt, ms_data, 104, 0), w64_with_frames(ms_fmt, ms_data, 104)},
        {"ima-0.w64", w64_with_frames(ima_fmt, ima_data, 18, 0), w64_with_frames(ima_fmt, ima_data, 18)},
        {"ima-9.w64", w64_with_frames(ima_fmt, ima_data, 18, 9), w64_with_frames(ima_fmt, ima_data, 18)},
    };
    for (const auto& c : cases) expect_same_samples(c.name, c.bytes, c.intact);
}

// A 'fmt ' chunk shorter than what dr_wav reads of it (the extension's size,
// an extension it seeks over, WAVE_FORMAT_EXTENSIBLE's 22 bytes): dr_wav seeks
// back to the chunk's end and decodes the file as if it were canonical.
TEST(LoadAudio, FormatChunksShorterThanTheirFieldsDecode) {
    const std::vector<double> values = {0.25, -0.5, 0.125, 0.75};
    const std::string good = wav_bytes(values, 1, 16000, 16, false);
    const std::string fields = good.substr(20, 16);
    const std::string samples = good.substr(36);  // the data chunk
    std::string extensible = patched(fields, 0, 0xfffe, 2);
    put(extensible, 22, 2);
    // dr_wav takes the subformat from the bytes past the chunk: the next chunk's id, PCM's tag
    const std::string pcm_tag_chunk = chunk_header("\x01\0\0\0", 0);
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"odd.wav", riff(chunk("fmt ", fields + std::string(1, '\0')) + samples)},
        {"extension.wav", riff(chunk("fmt ", fields + std::string("\x06\0", 2)) + samples)},
        {"extensible.wav", riff(chunk("fmt ", extensible + std::string(6, '\0')) + pcm_tag_chunk + samples)},
    };
    for (const auto& c : cases) expect_same_samples(c.name, c.bytes, good);
}

// dr_wav's IMA decoder skips a block whose step index it has no step for, and
// its whole-file read goes on past it, unless the block starts one of its
// steps of 2048 samples: then the read ends short. Blocks of one frame each
// (a header and no nibbles) put such blocks anywhere; the data chunk holds
// `frames` of them, and dr_wav reads on past it for the ones it skipped.
TEST(LoadAudio, ImaBlocksWithoutAStepAreSkippedAsDrWavSkipsThem) {
    const uint64_t frames = 65540;
    const struct {
        std::vector<uint64_t> bad;
        bool decodes;
    } cases[] = {
        {{5}, true},     {{65537}, true},    {{5, 65537}, true},  // within a step, across our own pieces
        {{2048}, false}, {{5, 2054}, false}, {{65536}, false},    // at the start of one of dr_wav's steps
    };
    for (const auto& c : cases) {
        std::string blocks;
        std::vector<float> want;
        for (uint64_t b = 0; b < frames + c.bad.size(); ++b) {
            const int sample = static_cast<int>(b * 37 % 2000) - 1000;
            const bool bad = std::find(c.bad.begin(), c.bad.end(), b) != c.bad.end();
            put(blocks, static_cast<uint16_t>(sample), 2);
            put(blocks, bad ? 100 : 10, 2);  // step index and a reserved byte
            if (!bad && want.size() < frames) want.push_back(static_cast<float>(sample) / 32768.0f);
        }
        std::string name = "ima-bad";
        for (uint64_t b : c.bad) name += "-" + std::to_string(b);
        name += ".wav";
        const std::string path = write_file(
            name, riff(chunk("fmt ", adpcm_fmt(0x11, 1, 4, IMA_EXTRA)) + chunk("data", blocks.substr(0, 4 * frames))) +
                      blocks.substr(4 * frames));
        if (!c.decodes) {
            expect_refused(path, "failed to open wav: " + path);
            continue;
        }
        Audio audio;
        EXPECT_TRUE(zv::load_audio_16k_mono(path, audio)) << name;
        EXPECT_EQ(audio.samples, resample_linear(want, 8000, 16000)) << name;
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
