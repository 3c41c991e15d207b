// Replays the sceneparsers fuzz target's seeds and kept failure inputs.
#define LLVMFuzzerTestOneInput sceneparsersFuzzOne
#include "../fuzz/sceneparsers_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

TEST(SceneParsersFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("sceneparsers", sceneparsersFuzzOne), 0); }
