// Replays the settings fuzz target's seeds and kept failure inputs.
#define LLVMFuzzerTestOneInput settingsFuzzOne
#include "../fuzz/settings_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

TEST(SettingsFileFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("settings", settingsFuzzOne), 0); }
