/*
 * Builds the chat-formatted input ids for a prompt with audio. The text on either side of the
 * head's audio placeholder is tokenized separately. The placeholder becomes a span of n_audio pad
 * ids. When enabled, time markers spelled with digit ids are inserted between the pads every
 * `every` seconds. Markers only add ids, so the pads always number n_audio.
 */
#include "zv/prompt_builder.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "zv/log.h"

namespace zv {

namespace {

// The head holds exactly one audio placeholder, which build_input_ids replaces with the audio
// span.
const char* const PROMPT_HEAD =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
    "<|audio_start|><|audio_pad|><|audio_end|>\n";
const char* const PROMPT_TAIL = "<|im_end|>\n<|im_start|>assistant\n";
const char* const AUDIO_PLACEHOLDER = "<|audio_pad|>";

}  // namespace

std::vector<int> audio_span_ids(const Config& config, const Tokenizer& tokenizer, int n_audio) {
    const int pad = config.audio_token_id;
    const int every = config.time_marker_every_seconds;
    const double per_second = config.audio_tokens_per_second;
    std::vector<int> span;
    if (n_audio <= 0) return span;

    // Placeholders per marker interval, truncated once (62 for 5 s at 12.5/s).
    const double per_interval = static_cast<double>(every) * per_second;
    // Pads only: markers are off, the interval is not positive, or an interval holds less than one
    // pad. A NaN rate also fails the test.
    if (!config.enable_time_marker || every <= 0 || !(per_interval >= 1.0)) {
        span.assign(static_cast<size_t>(n_audio), pad);
        return span;
    }
    const long long tpi = static_cast<long long>(std::min(per_interval, static_cast<double>(INT_MAX)));
    // The number of whole seconds the audio covers, capped at INT_MAX.
    const long long secs = static_cast<long long>(std::min(n_audio / per_second, static_cast<double>(INT_MAX)));

    // A marker spells its seconds with one id per decimal digit; without all
    // ten digit ids the markers would be wrong, so none are written.
    const bool digits_known = config.digit_token_ids.size() >= 10;
    if (!digits_known && secs >= every) {
        log(ZV_LOG_WARN, "audio_span_ids: zvr.digit_token_ids has %zu of 10 ids, no time markers written",
            config.digit_token_ids.size());
    }

    span.reserve(static_cast<size_t>(n_audio) + 4 * static_cast<size_t>(secs / every));
    long long placed = 0;
    // Example at 12.5 ids/s, every 5, n_audio 130: tpi is 62 and secs is 10. At g=5, 62 pads are
    // added, then the id for '5'. At g=10, another 62 pads, then the ids for '1' and '0'. The last
    // 6 pads follow after the loop.
    for (long long g = every; digits_known && g <= secs; g += every) {
        // The target is clamped to n_audio, so no interval places more pads than exist.
        const long long target = std::min(tpi * (g / every), static_cast<long long>(n_audio));
        if (target > placed) {
            span.insert(span.end(), static_cast<size_t>(target - placed), pad);
            placed = target;
        }
        for (const char c : std::to_string(g)) span.push_back(config.digit_token_ids[static_cast<size_t>(c - '0')]);
    }
    if (n_audio > placed) span.insert(span.end(), static_cast<size_t>(n_audio - placed), pad);
    return span;
}

std::vector<int> build_input_ids(const Tokenizer& tokenizer, const Config& config, const std::string& prompt,
                                 int n_audio) {
    const std::string text = std::string(PROMPT_HEAD) + prompt + PROMPT_TAIL;
    // The head's own placeholder comes first; one inside the prompt stays text.
    const size_t at = text.find(AUDIO_PLACEHOLDER);
    // The search always finds the head's placeholder before any copy in the user prompt, so `at`
    // is valid.
    const std::vector<int> before = tokenizer.encode(text.substr(0, at));
    const std::vector<int> after = tokenizer.encode(text.substr(at + std::string(AUDIO_PLACEHOLDER).size()));
    const std::vector<int> span = audio_span_ids(config, tokenizer, n_audio);

    std::vector<int> ids;
    ids.reserve(before.size() + span.size() + after.size());
    ids.insert(ids.end(), before.begin(), before.end());
    ids.insert(ids.end(), span.begin(), span.end());
    ids.insert(ids.end(), after.begin(), after.end());
    return ids;
}

}  // namespace zv
