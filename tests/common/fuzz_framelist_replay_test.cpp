// Replays the framelist fuzz target's seeds and kept failure inputs.
#include "FrameListFuzz.h"
#include "FuzzReplay.h"

TEST(FrameListFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("framelist", framelistfuzz::fuzzOne), 0); }
