// libFuzzer entry point over the settings file reader and writer (see SettingsFuzz.cpp).
#include "SettingsFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return settingsfuzz::fuzzOne(data, size); }
