// libFuzzer entry point over FarmTalk's receive path (see FarmTalkFuzz.cpp).
#include "FarmTalkFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return farmtalkfuzz::fuzzOne(data, size); }
