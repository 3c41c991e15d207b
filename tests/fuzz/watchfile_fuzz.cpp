// libFuzzer entry point over the plug-in watch file (see WatchFileFuzz.cpp).
#include "WatchFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return watchfilefuzz::fuzzOne(data, size); }
