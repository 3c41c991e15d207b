// Replays the control fuzz target's seeds and kept failure inputs.
#include "ControlFuzz.h"
#include "FuzzReplay.h"

TEST(ControlFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("control", controlfuzz::fuzzOne), 0); }
