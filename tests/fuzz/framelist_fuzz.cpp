// libFuzzer entry point over the frame-list notation (see FrameListFuzz.cpp).
#include "FrameListFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return framelistfuzz::fuzzOne(data, size); }
