// cRandom.h - the process's random generator (a Mersenne Twister seeded from the clock and the
// process) and the counter of 32-bit identifiers seeded from it.
#pragma once

#include <cstdint>

#include "Common.Export.h"

namespace kestrova {

//! A 64-bit seed from the date, the time, the tick count, the process id and the thread id.
KS_COMMON_API uint64_t RandomSeed();
//! Seeds the generator: mt[0] = seed, mt[i] = mt[i-1] * 69069 (64-bit, wrapping).
KS_COMMON_API void RandomUniformInit(uint64_t seed);
//! The next word of the MT19937 generator, computed on 64-bit words (bits above 31 may be set;
//! take the low 32 bits for a 32-bit number). Seeds with RandomSeed on first use.
KS_COMMON_API uint64_t RandomUniform();
//! Fills the identifier base: word 0 from RandomSeed, words 1 to 3 from RandomUniform.
KS_COMMON_API void InitGUID();
//! The next number of the process's counter (word 3 of the identifier base), one more each call.
KS_COMMON_API int32_t GenerateGUID32();

}  // namespace kestrova
