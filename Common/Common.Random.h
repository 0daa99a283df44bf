// Common.Random.h - the process's random generator (a Mersenne Twister seeded from the clock and
// the process), the values drawn from it, and the identifier base with its 32-, 64- and 128-bit
// identifiers. Every call holds the module's lock for all of its draws and steps, so callers on
// several threads never see a torn value or the same identifier twice.
//
// These numbers are predictable by design (record identifiers rely on their order). Identifiers
// that grant access when presented again come from GenerateSecretID64 or NewGuid instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Common.Export.h"

namespace kestrova {

//! Four unsigned 64-bit words, indexed 0 to 3.
using TGUID128 = std::array<uint64_t, 4>;

// ---- the generator -------------------------------------------------------------------------
//! A 64-bit seed from the date, the time, the tick count, the process id and the thread id.
KS_COMMON_API uint64_t RandomSeed();
//! Seeds the generator: mt[0] = seed, mt[i] = mt[i-1] * 69069 (64-bit, wrapping).
KS_COMMON_API void RandomUniformInit(uint64_t seed);
//! The next word of the MT19937 generator, computed on 64-bit words (bits above 31 may be set;
//! take the low 32 bits for a 32-bit number). Seeds with RandomSeed on first use.
KS_COMMON_API uint64_t RandomUniform();

// ---- values drawn from it: each draw takes the low 32 bits of one word -----------------------
//! 0 for a range of 0 (nothing drawn); otherwise one draw modulo range, in 0 .. |range| - 1.
KS_COMMON_API int32_t RandomUniform(int32_t range);
//! The lowest bit of one draw.
KS_COMMON_API bool RandomBoolean();
//! The lowest 8 bits of one draw.
KS_COMMON_API uint8_t RandomByte();
//! One draw divided by 4294967295: uniform in the closed interval 0 .. 1.
KS_COMMON_API long double RandomFloat();
//! Two draws: the first gives the low 32 bits, the second the high 32 bits.
KS_COMMON_API int64_t RandomInt64();
//! 0 for a range of 0 (nothing drawn); otherwise |RandomInt64()| modulo range, in 0 .. |range| - 1.
KS_COMMON_API int64_t RandomInt64(int64_t range);
//! count upper-case hexadecimal digits, eight per draw; empty for a count below 1.
KS_COMMON_API std::string RandomHex(int32_t count);
//! count upper-case letters, each a vowel of "AEIOUY" or a consonant of "BCDFGHJKLMNPQRSTVWXZ"
//! (two draws per letter: the choice, then the letter); empty for a count below 1.
KS_COMMON_API std::string RandomPseudoWord(int32_t count);
//! A standard normal deviate by the polar method; every second call returns the partner value
//! of the call before without drawing.
KS_COMMON_API long double RandomNormalF();

// ---- identifiers -----------------------------------------------------------------------------
//! Fills the identifier base: word 0 from RandomSeed, words 1 to 3 from RandomUniform.
KS_COMMON_API void InitGUID();
//! The next number of the process's counter (word 3 of the identifier base), one more each call.
KS_COMMON_API int32_t GenerateGUID32();
//! High half: the low 32 bits of word 2, low half: the low 32 bits of word 3; then word 2 rises
//! and word 3 falls by one, so successive identifiers step both halves in opposite directions.
KS_COMMON_API int64_t GenerateGUID64();
//! The identifier base before the step; then word 2 rises and word 3 falls by one.
KS_COMMON_API TGUID128 GenerateGUID128();
//! The four words in order, each as upper-case hexadecimal of at least 8 digits.
KS_COMMON_API std::string GUID128ToHex(const TGUID128& guid);
//! A non-negative 64-bit identifier from the system's secure random source, for identifiers that
//! a peer presents later to be recognised (nobody can guess another peer's).
KS_COMMON_API int64_t GenerateSecretID64();

}  // namespace kestrova
