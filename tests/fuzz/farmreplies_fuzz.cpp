// libFuzzer entry point over the farm's JSON answers (see FarmRepliesFuzz.cpp).
#include "FarmRepliesFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return farmrepliesfuzz::fuzzOne(data, size); }
