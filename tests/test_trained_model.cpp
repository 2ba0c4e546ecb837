// The committed demo model, trained on synthesised speech, against held-out
// clips it never saw: words, speakers and times through the command line, and
// agreement with the PyTorch implementation it was trained in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "zv/audio_encoder.h"
#include "zv/audio_input.h"
#include "zv/embeddings.h"
#include "zv/greedy_generate.h"
#include "zv/model_loader.h"
#include "zv/prompt_builder.h"
#include "zv/qwen3_decoder.h"
#include "zv/tokenizer.h"
#include "zv/transcriber.h"
#include "zv/transcript_parser.h"

namespace {

const std::string ROOT = ZV_SOURCE_DIR;
const std::string MODEL = ROOT + "/models/zelvane-demo-f16.gguf";
const std::string SAMPLES = ROOT + "/samples";
const std::string TORCH_REFERENCE = ROOT + "/tests/data/torch_reference_dialogue.txt";

// samples/references.txt: one "file<TAB>markup" line per clip.
std::vector<std::pair<std::string, std::string>> read_references() {
    std::vector<std::pair<std::string, std::string>> refs;
    std::ifstream in(SAMPLES + "/references.txt");
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) refs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return refs;
}

std::vector<std::string> words_of(const std::vector<zv::TranscriptSegment>& segments) {
    std::vector<std::string> words;
    for (const zv::TranscriptSegment& s : segments) {
        std::istringstream in(s.text);
        std::string w;
        while (in >> w) words.push_back(w);
    }
    return words;
}

// Word-level Levenshtein distance: substitutions, insertions and deletions.
size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
    std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= ref.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= hyp.size(); ++j) {
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] != hyp[j - 1] ? 1 : 0)});
        }
        std::swap(prev, cur);
    }
    return prev[hyp.size()];
}

// What a transcript got right against its reference.
struct ClipScore {
    size_t errors = 0, words = 0, segments = 0, speakers_right = 0;
    double start_error = 0.0, end_error = 0.0;  // summed over the matched segments

    void add(const ClipScore& o) {
        errors += o.errors;
        words += o.words;
        segments += o.segments;
        speakers_right += o.speakers_right;
        start_error += o.start_error;
        end_error += o.end_error;
    }
};

// Each reference segment is matched with the transcribed segment at the same
// place when both have as many, otherwise with the one overlapping it most, so
// that one missed segment does not shift every later match.
ClipScore score_clip(const std::vector<zv::TranscriptSegment>& want, const std::vector<zv::TranscriptSegment>& got) {
    ClipScore s;
    const std::vector<std::string> want_words = words_of(want);
    s.errors = word_errors(want_words, words_of(got));
    s.words = want_words.size();
    for (size_t i = 0; i < want.size(); ++i) {
        const zv::TranscriptSegment* match = want.size() == got.size() ? &got[i] : nullptr;
        double best = 0.0;
        for (size_t k = 0; !match && k < got.size(); ++k) {
            const double overlap = std::min(want[i].end, got[k].end) - std::max(want[i].start, got[k].start);
            if (overlap > best) {
                best = overlap;
                match = &got[k];
            }
        }
        if (match == nullptr) continue;
        ++s.segments;
        s.speakers_right += match->speaker == want[i].speaker;
        s.start_error += std::fabs(match->start - want[i].start);
        s.end_error += std::fabs(match->end - want[i].end);
    }
    return s;
}

struct Transcribed {
    std::vector<zv::TranscriptSegment> want, got;
    ClipScore score;
};

// Transcribes samples/<file> with the command line and scores it against its markup.
Transcribed transcribe_sample(const std::string& file, const std::string& markup) {
    const zv::test::ProcessResult r =
        zv::test::run_process({zv::test::zelvane_path(), "transcribe", MODEL, SAMPLES + "/" + file});
    EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
    Transcribed t{zv::parse_transcript(markup, true, true), zv::parse_transcript(r.out, true, true), {}};
    t.score = score_clip(t.want, t.got);
    std::printf("%s: %zu word errors of %zu\n  want %s\n  got  %s\n", file.c_str(), t.score.errors, t.score.words,
                markup.c_str(), r.out.c_str());
    return t;
}

const std::string MINUTE = "minute.wav";

TEST(TrainedModel, WordErrorRateOnHeldOutClips) {
    EXPECT_EQ(word_errors({"a", "b", "c"}, {"a", "x", "c", "d"}), 2u);
    EXPECT_EQ(word_errors({}, {"a"}), 1u);

    const auto refs = read_references();
    ASSERT_EQ(refs.size(), 4u) << "samples/references.txt";
    ClipScore total;
    for (const auto& [file, markup] : refs) {
        if (file == MINUTE) continue;
        const Transcribed t = transcribe_sample(file, markup);
        EXPECT_EQ(t.got.size(), t.want.size()) << file;
        total.add(t.score);
    }
    ASSERT_GT(total.words, 0u);
    ASSERT_GT(total.segments, 0u);
    // A fault anywhere on the road (WAV, mel, encoder, adaptor, prompt, decoder)
    // turns these clips into noise; the bounds leave room for a retrained model.
    EXPECT_LE(static_cast<double>(total.errors) / total.words, 0.10);
    EXPECT_GE(static_cast<double>(total.speakers_right) / total.segments, 0.80);
    EXPECT_LE((total.start_error + total.end_error) / (2 * total.segments), 0.10);
}

// A minute of two speakers: six encoder windows, time markers past 50 s, and a
// pause of several seconds inside one speaker's turn. The demo model gets
// every segment and its times (0.06 s mean start error) but a fifth of the
// words and some speakers wrong (21 % word errors, 13 of 16 speakers measured);
// the bounds hold it near there and catch a road that breaks at a window
// boundary, where the output stops or its times run off the recording.
TEST(TrainedModel, MinuteOfConversationAcrossWindows) {
    const auto refs = read_references();
    const auto it = std::find_if(refs.begin(), refs.end(), [](const auto& r) { return r.first == MINUTE; });
    ASSERT_NE(it, refs.end()) << "samples/references.txt has no " << MINUTE;
    const Transcribed t = transcribe_sample(it->first, it->second);
    ASSERT_GT(t.score.segments, 0u);
    ASSERT_GE(t.want.back().end, 50.0);
    const double start_error = t.score.start_error / t.score.segments;
    const double end_error = t.score.end_error / t.score.segments;
    std::printf("  %zu of %zu segments matched, %zu speakers right, mean start error %.2f s, end error %.2f s\n",
                t.score.segments, t.want.size(), t.score.speakers_right, start_error, end_error);
    EXPECT_LE(static_cast<double>(t.score.errors) / t.score.words, 0.35);
    EXPECT_GE(static_cast<double>(t.score.speakers_right) / t.score.segments, 0.60);
    EXPECT_LE(start_error, 0.4);
    EXPECT_LE(end_error, 0.4);
    EXPECT_GE(t.score.segments + 2, t.want.size());
    EXPECT_GE(t.got.back().end, t.want.back().end - 5.0);
    EXPECT_LE(t.got.back().end, t.want.back().end + 1.0);
}

// A recording without speech gives no text at all, and the command says so
// as it does for any blank transcript.
TEST(TrainedModel, SilenceGivesNoText) {
    const zv::test::ProcessResult r =
        zv::test::run_process({zv::test::zelvane_path(), "transcribe", MODEL, SAMPLES + "/silence.wav"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("transcription failed"), std::string::npos) << r.err;
}

// prompt_ids, generated_ids, transcript and first_step_logits lines written by
// train/parity.py.
struct TorchReference {
    std::vector<int> prompt_ids;
    std::vector<int> generated_ids;
    std::string transcript;
    std::vector<float> logits;
};

bool read_torch_reference(const std::string& path, TorchReference* ref) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(": ");
        if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        std::istringstream values(line.substr(colon + 2));
        if (key == "transcript") {
            ref->transcript = line.substr(colon + 2);
        } else if (key == "prompt_ids" || key == "generated_ids") {
            std::vector<int>& ids = key == "prompt_ids" ? ref->prompt_ids : ref->generated_ids;
            for (int id; values >> id;) ids.push_back(id);
        } else if (key == "first_step_logits") {
            for (float v; values >> v;) ref->logits.push_back(v);
        }
    }
    return !ref->prompt_ids.empty() && !ref->generated_ids.empty() && !ref->logits.empty();
}

// The PyTorch model computes in F32 from the same F16 weights; the engine's F16
// matrix products round their activations to F16 (1e-3 to 1e-2 seen on logits
// of magnitude up to 20, about one part in two thousand).
constexpr float LOGIT_TOLERANCE = 0.02f;

TEST(TrainedModel, AgreesWithThePyTorchImplementation) {
    TorchReference ref;
    ASSERT_TRUE(read_torch_reference(TORCH_REFERENCE, &ref)) << TORCH_REFERENCE;

    zv::ModelLoader loader;
    ASSERT_TRUE(loader.load(MODEL));
    const zv::Config& config = loader.config;
    zv::Audio audio;
    ASSERT_TRUE(zv::load_audio_16k_mono(SAMPLES + "/dialogue.wav", audio));
    int n_audio = 0;
    const std::vector<float> audio_embeds = zv::AudioEncoder(loader).encode(audio.samples, n_audio, config.text_hidden);
    ASSERT_GT(n_audio, 0);
    zv::Tokenizer tokenizer;
    ASSERT_TRUE(tokenizer.load(loader));

    // Same chat template, audio span and time markers.
    const std::vector<int> ids = zv::build_input_ids(tokenizer, config, config.default_prompt, n_audio);
    ASSERT_EQ(ids, ref.prompt_ids);
    const int seq = static_cast<int>(ids.size());
    const std::vector<float> embeds =
        zv::fuse_embeds(loader, ids, audio_embeds, n_audio, config.text_hidden, config.audio_token_id);
    ASSERT_FALSE(embeds.empty());

    // First-step logits: every stage at once.
    const int max_new = static_cast<int>(ref.generated_ids.size()) + 8;
    zv::Qwen3Decoder decoder;
    ASSERT_TRUE(decoder.load(loader, seq + max_new));
    std::vector<float> hidden;
    ASSERT_TRUE(decoder.prefill(embeds, seq, &hidden));
    const std::vector<float> last(hidden.end() - config.text_hidden, hidden.end());
    const std::vector<float> logits = decoder.logits_from_hidden(last);
    ASSERT_EQ(logits.size(), ref.logits.size());
    float worst = 0.0f;
    for (size_t i = 0; i < logits.size(); ++i) worst = std::max(worst, std::fabs(logits[i] - ref.logits[i]));
    std::printf("first-step logits: largest difference %.5f over %zu ids\n", worst, logits.size());
    EXPECT_LE(worst, LOGIT_TOLERANCE);

    // Greedy ids to the end token, and the transcript the driver makes of them.
    EXPECT_EQ(zv::greedy_generate(decoder, loader, embeds, seq, max_new, config.eos_token_id, nullptr),
              ref.generated_ids);
    EXPECT_EQ(zv::transcribe_pcm16k(loader, audio.samples, max_new, "", nullptr), ref.transcript);
}

}  // namespace
