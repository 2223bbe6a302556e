#pragma once
// Sanitizer and unoptimised builds cannot keep real time on a loaded
// machine: tests that judge real-time audio (gaps, pitch to the ppm) check
// there only that the audio arrives at about its level and pitch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
