// libFuzzer entry point over the control channel's reader (see ControlFuzz.cpp).
#include "ControlFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return controlfuzz::fuzzOne(data, size); }
