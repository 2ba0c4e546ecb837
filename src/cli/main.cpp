/*
 * Command-line entry point that sends the first argument to version, info, transcribe or quantize,
 * and turns unwritable standard output into a failing exit code. Transcribe loads the model and
 * promotes small F16 tensors. It picks a generation limit from the flag, the model's default or a
 * fallback, and caps that limit by the model. With ZVR_STREAM_SEGMENTS=1 the generated text also
 * passes through a streaming parser, which prints each finished segment on stderr as it completes.
 * The finished transcript is printed raw or rendered as SRT, ASS or JSON.
 */
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quantize.h"
#include "zv/log.h"
#include "zv/model_loader.h"
#include "zv/subtitle_segments.h"
#include "zv/subtitle_writers.h"
#include "zv/transcriber.h"
#include "zv/transcript_parser.h"

namespace {

const char USAGE_INFO[] = "usage: zelvane info <model.gguf>\n";
const char USAGE_TRANSCRIBE[] =
    "usage: zelvane transcribe <model.gguf> <audio.wav> [--max-new N] [--prompt TEXT] [--format text|srt|ass|json]\n";
const char USAGE_QUANTIZE[] = "usage: zelvane quantize <in.gguf> <out.gguf> <q4_0|q5_0|q8_0|q4_k|q5_k|q6_k>\n";

// Normalisation of subtitle cues for SRT and ASS (JSON output is not normalised).
const double MIN_DURATION = 1.0;
const double MAX_DURATION = 6.0;
const int MAX_CHARS = 24;
const double MERGE_GAP = 0.3;
const size_t PROMOTE_MAX_ELEMS = 65536;
// Used only when neither --max-new nor the model's default is positive; it is still capped by
// cap_generation_limit like any other limit.
const int FALLBACK_MAX_NEW = 5120;

// Every misuse exits with 2, distinct from the 1 of a failed load or run.
int usage(const char* text) {
    fwrite(text, 1, strlen(text), stderr);
    return 2;
}

int cmd_info(const char* model_path) {
    zv::ModelLoader loader;
    if (!loader.load(model_path)) {
        fwrite("load failed\n", 1, 12, stderr);
        return 1;
    }
    const zv::Config& c = loader.config;
    printf("arch=%s text.hidden=%d text.layers=%d audio.d_model=%d audio.layers=%d\n", c.arch.c_str(), c.text_hidden,
           c.text_n_layers, c.audio_d_model, c.audio_n_layers);
    printf("audio_token_id=%d merge=%d adaptor_in=%d mel_bins=%d n_fft=%d hop=%d\n", c.audio_token_id,
           c.audio_merge_size, c.adaptor_input_dim, c.feat_feature_size, c.feat_n_fft, c.feat_hop);
    return 0;
}

// The leading decimal integer of `text` as atoi reads it (0 when there is none),
// saturated at the int range instead of wrapping around.
int parse_count(const char* text) {
    const long long v = strtoll(text, nullptr, 10);
    // For example "99999999999" gives INT_MAX, "-5" gives -5 and "abc" gives 0; any value that is
    // not positive later counts as no limit given.
    return static_cast<int>(std::min<long long>(std::max<long long>(v, INT_MIN), INT_MAX));
}

// Prints every segment the streaming parser completes as one JSON line on stderr.
struct SegmentPrinter {
    int* counter;
    void operator()(const zv::TranscriptSegment& seg) const {
        // The counter is shared with cmd_transcribe and pre-incremented, so the first streamed cue
        // is seg_0001, the same numbering subtitle_segments_from_transcript gives.
        const zv::SubtitleSegment cue = {zv::segment_id(++*counter), seg.start, seg.end, seg.speaker, seg.text};
        std::string line = zv::to_json({cue}, 2);
        // to_json escapes text line feeds, so removing the raw ones only removes layout and leaves
        // one JSON object per stderr line.
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
        fprintf(stderr, "[zelvane-segment] %s\n", line.c_str());
        fflush(stderr);
    }
};

zv::SubtitleStyle ass_style() {
    zv::SubtitleStyle style;
    style.font_name = "Noto Sans CJK SC";
    // Zero lets to_ass derive the size from the play height passed in render.
    style.font_size = 0;
    style.alignment = 2;
    style.margin_v = 56;
    style.show_speaker = true;
    style.color_by_speaker = true;
    style.primary_colour = "&H00FFFFFF";
    style.outline_colour = "&H00000000";
    style.back_colour = "&H64000000";
    style.outline = 3;
    style.shadow = 1;
    return style;
}

std::string render(const std::string& format, const std::string& transcript) {
    // Only JSON keeps the raw cues. Any format other than json or srt reaches the ASS branch, but
    // cmd_transcribe has already narrowed it to srt, ass or json.
    const bool normalize = format != "json";
    const std::vector<zv::SubtitleSegment> segments =
        zv::subtitle_segments_from_transcript(transcript, normalize, MIN_DURATION, MAX_DURATION, MAX_CHARS, MERGE_GAP);
    if (format == "json") return zv::to_json(segments, 2);
    if (format == "srt") return zv::to_srt(segments, true, {});
    return zv::to_ass(segments, ass_style(), 1920, 1080);
}

int cmd_transcribe(int argc, char** argv) {
    const char* model_path = argv[2];
    const char* wav_path = argv[3];
    int max_new = -1;
    std::string format = "text";
    std::string prompt;
    // Stopping one short of argc guarantees argv[++i] exists; a trailing flag with no value and
    // unknown words are ignored.
    for (int i = 4; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--max-new") == 0) {
            max_new = parse_count(argv[++i]);
        } else if (strcmp(argv[i], "--format") == 0) {
            format = argv[++i];
        } else if (strcmp(argv[i], "--prompt") == 0) {
            prompt = argv[++i];
        }
    }
    if (format != "text" && format != "json" && format != "srt" && format != "ass") {
        fprintf(stderr, "unknown --format '%s' (want text|srt|ass|json)\n", format.c_str());
        return 2;
    }

    zv::ModelLoader loader;
    if (!loader.load(model_path)) {
        fwrite("load failed\n", 1, 12, stderr);
        return 1;
    }
    loader.promote_small_f16_to_f32(PROMOTE_MAX_ELEMS);

    int limit = FALLBACK_MAX_NEW;
    // Example: with no --max-new and a model default of 0 the limit is 5120, then lowered to
    // zvr.text.max_pos if that is positive and smaller.
    if (max_new > 0) {
        limit = max_new;
    } else if (loader.config.default_max_new_tokens > 0) {
        limit = loader.config.default_max_new_tokens;
    }
    limit = zv::cap_generation_limit(loader.config, limit);

    const char* stream_env = getenv("ZVR_STREAM_SEGMENTS");
    const bool streaming = stream_env && strcmp(stream_env, "1") == 0;
    zv::TranscriptStreamParser parser;
    parser.trim_text = true;
    parser.skip_empty = true;
    int segment_counter = 0;
    const SegmentPrinter printer{&segment_counter};
    zv::TextCallback on_text;
    if (streaming) {
        // The lambda captures parser and printer by reference; both outlive it because
        // transcribe_wav returns before this function does.
        on_text = [&parser, &printer](const std::string& piece) { parser.feed_into(piece, printer); };
    }

    const std::string transcript = zv::transcribe_wav(loader, wav_path, limit, prompt, on_text);
    // The last segment is confirmed only here, since no later "[" arrives to close it.
    if (streaming) parser.close_into(printer);
    // Streamed segments may already be on stderr even when the run then fails.
    if (transcript.empty()) {
        fwrite("transcription failed\n", 1, 21, stderr);
        return 1;
    }

    if (format == "text") {
        // puts adds a final line feed; rendered documents are written exactly as returned.
        puts(transcript.c_str());
    } else {
        const std::string doc = render(format, transcript);
        fwrite(doc.data(), 1, doc.size(), stdout);
    }
    return 0;
}

// A result that never reached its reader (a full disk, a closed file) is a failure, not a success.
int finish_output(int code) {
    // Buffered write errors such as a full disk appear only on flush. A success code becomes 1,
    // while an existing failure code is kept.
    if (fflush(stdout) == 0 && !ferror(stdout)) return code;
    fwrite("failed to write standard output\n", 1, 32, stderr);
    return code == 0 ? 1 : code;
}

int run(int argc, char** argv) {
    // argc includes the program name, so info needs 3, transcribe 4 and quantize 5.
    if (argc <= 1) return usage("usage: zelvane <subcommand>\n");

    const char* sub = argv[1];
    if (strcmp(sub, "version") == 0) {
        puts(zv::version());
        return 0;
    }
    if (strcmp(sub, "info") == 0) {
        if (argc < 3) return usage(USAGE_INFO);
        return cmd_info(argv[2]);
    }
    if (strcmp(sub, "transcribe") == 0) {
        if (argc < 4) return usage(USAGE_TRANSCRIBE);
        return cmd_transcribe(argc, argv);
    }
    if (strcmp(sub, "quantize") == 0) {
        if (argc < 5) return usage(USAGE_QUANTIZE);
        return cmd_quantize(argc, argv);
    }
    fprintf(stderr, "unknown subcommand: %s\n", sub);
    return 2;
}

}  // namespace

int main(int argc, char** argv) { return finish_output(run(argc, argv)); }
