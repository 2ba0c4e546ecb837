#pragma once

#include <string>

namespace zv::test {

// Markup of a meeting of about four minutes: three speakers, English, Chinese
// and mixed text, short and long segments, small gaps, pauses and overlaps, as
// the decoder would write it. Deterministic.
std::string conversation_transcript();

}  // namespace zv::test
