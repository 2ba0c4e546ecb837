#pragma once

#include <string>

#include "zv/subtitle_writers.h"

namespace zv::test {

// Markup of a meeting of about four minutes: three speakers, English, Chinese
// and mixed text, short and long segments, small gaps, pauses and overlaps, as
// the decoder would write it. Deterministic.
std::string conversation_transcript();

// The ASS style the transcribe command writes with.
SubtitleStyle transcribe_command_style();

}  // namespace zv::test
