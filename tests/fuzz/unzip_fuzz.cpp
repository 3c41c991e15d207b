// libFuzzer entry point over the unpacking of received archives (see UnzipFuzz.cpp).
#include "UnzipFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return unzipfuzz::fuzzOne(data, size); }
