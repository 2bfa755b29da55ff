// KEL_SAVE_PATH marks the code every file save runs, so that the linker keeps it on a few pages together.
// A small file's save is mostly its system calls, and a processor with page-table isolation but no PCID
// forgets its address translations at each of them: every page of code run between two calls costs a
// page walk again. Spread over the library, a 64 x 64 BMP save ran code on some 47 pages of ours.
#pragma once

#define KEL_SAVE_PATH __attribute__((hot))
