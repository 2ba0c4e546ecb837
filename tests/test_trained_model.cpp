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

TEST(TrainedModel, WordErrorRateOnHeldOutClips) {
    EXPECT_EQ(word_errors({"a", "b", "c"}, {"a", "x", "c", "d"}), 2u);
    EXPECT_EQ(word_errors({}, {"a"}), 1u);

    const auto refs = read_references();
    ASSERT_EQ(refs.size(), 3u) << "samples/references.txt";
    size_t errors = 0, ref_words = 0, segments = 0, speakers_right = 0;
    double time_error = 0.0;
    for (const auto& [file, markup] : refs) {
        const zv::test::ProcessResult r =
            zv::test::run_process({zv::test::zelvane_path(), "transcribe", MODEL, SAMPLES + "/" + file});
        ASSERT_EQ(r.exit_code, 0) << file << ": " << r.err;
        const auto want = zv::parse_transcript(markup, true, true);
        const auto got = zv::parse_transcript(r.out, true, true);
        const std::vector<std::string> want_words = words_of(want);
        const size_t e = word_errors(want_words, words_of(got));
        errors += e;
        ref_words += want_words.size();
        EXPECT_EQ(got.size(), want.size()) << file << " gave " << r.out;
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            ++segments;
            speakers_right += got[i].speaker == want[i].speaker;
            time_error += std::fabs(got[i].start - want[i].start) + std::fabs(got[i].end - want[i].end);
        }
        std::printf("%s: %zu word errors\n  want %s\n  got  %s", file.c_str(), e, markup.c_str(), r.out.c_str());
    }
    ASSERT_GT(ref_words, 0u);
    ASSERT_GT(segments, 0u);
    // A fault anywhere on the road (WAV, mel, encoder, adaptor, prompt, decoder)
    // turns these clips into noise; the bounds leave room for a retrained model.
    EXPECT_LE(static_cast<double>(errors) / ref_words, 0.10);
    EXPECT_GE(static_cast<double>(speakers_right) / segments, 0.80);
    EXPECT_LE(time_error / (2 * segments), 0.10);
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
// matrix products round their activations to F16 (about 1e-3 seen on logits
// of magnitude up to 20).
constexpr float LOGIT_TOLERANCE = 0.01f;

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
