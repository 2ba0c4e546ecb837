// Throughput of the transcript parser, the normalisation and the writers on a
// long meeting (the test conversation repeated to about 90 minutes).
//   cmake --build build --target bench_subtitles && ./build/bench/bench_subtitles

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "transcript_fixture.h"
#include "zv/subtitle_writers.h"

namespace {

// Best of several runs, in milliseconds.
double best_ms(const std::function<void()>& fn, int runs = 7) {
    // Returns the fastest of `runs` calls, seven by default, so one slow run does not count.
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (ms < best) best = ms;
    }
    return best;
}

}  // namespace

int main() {
    const std::string one = zv::test::conversation_transcript();
    std::string markup;
    // 22 copies of the conversation.
    for (int i = 0; i < 22; ++i) markup += one;  // times restart each copy: a worst case for ordering
    const double mb = markup.size() / 1e6;

    size_t n = 0;
    const double whole = best_ms([&] { n = zv::parse_transcript(markup, true, true).size(); });
    printf("parse_transcript      %8.2f ms  %7.1f MB/s  (%zu segments, %.2f MB)\n", whole, mb / whole * 1e3, n, mb);

    const double streamed = best_ms([&] {
        zv::TranscriptStreamParser p;
        p.trim_text = p.skip_empty = true;
        size_t count = 0;
        const zv::SegmentCallback count_it = [&count](const zv::TranscriptSegment&) { ++count; };
        // 3-byte slices split tags and words across feeds. The last slice may be shorter, since
        // substr stops at the end.
        for (size_t i = 0; i < markup.size(); i += 3) p.feed_into(markup.substr(i, 3), count_it);
        // Closing delivers any segment still held by the parser.
        p.close_into(count_it);
        // Only the count of segments delivered is kept.
        n = count;
    });
    printf("feed_into, 3-byte     %8.2f ms  %7.1f MB/s\n", streamed, mb / streamed * 1e3);

    // Built once outside the timing, so the normalize figure does not include parsing.
    const std::vector<zv::SubtitleSegment> raw =
        zv::subtitle_segments_from_transcript(markup, false, 1.0, 6.0, 24, 0.3);
    std::vector<zv::SubtitleSegment> cues;
    const double norm = best_ms([&] { cues = zv::normalize_segments(raw, 1.0, 6.0, 24, 0.3, true); });
    printf("normalize_segments    %8.2f ms  (%zu cues in, %zu out)\n", norm, raw.size(), cues.size());

    zv::SubtitleStyle style;
    style.show_speaker = style.color_by_speaker = true;
    size_t bytes = 0;
    // Each writer's output size is kept in `bytes`, so its result is used.
    printf("to_srt                %8.2f ms\n", best_ms([&] { bytes = zv::to_srt(cues, true, {}).size(); }));
    printf("to_ass                %8.2f ms\n", best_ms([&] { bytes = zv::to_ass(cues, style, 1920, 1080).size(); }));
    printf("to_json               %8.2f ms\n", best_ms([&] { bytes = zv::to_json(raw, 2).size(); }));
    // Exits with 1 when the last writer, to_json, produced no output.
    return bytes == 0;
}
