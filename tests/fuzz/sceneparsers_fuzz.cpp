// libFuzzer entry point over the three scene parsers (see SceneParsersFuzz.cpp).
#include "SceneParsersFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return sceneparsersfuzz::fuzzOne(data, size); }
