// Replays the settings fuzz target's seeds and kept failure inputs.
#include "SettingsFuzz.h"
#include "FuzzReplay.h"

TEST(SettingsFileFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("settings", settingsfuzz::fuzzOne), 0); }
