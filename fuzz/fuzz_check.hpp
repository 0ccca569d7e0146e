// A check for fuzz targets: a broken invariant aborts, which libFuzzer reports with the input and the replay tests
// report as a crashed test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                   \
    do {                                                                                                        \
        if (!(condition)) {                                                                                     \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition);          \
            std::abort();                                                                                       \
        }                                                                                                       \
    } while (false)
