// Conversions between floating-point numbers and TW_FIX32 (a whole part and 1/65536 fractions).
#pragma once

#include "twain/twain.h"

// Nearest multiple of 1/65536 (halves to even), clamped to what a TW_FIX32 can hold.
TW_FIX32 FloatToFix32(double X);
// The value with its fraction rounded to four decimals (halves to even).
double Fix32ToFloat(TW_FIX32 F);
