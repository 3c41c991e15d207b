// Replays the framelist fuzz target's seeds and kept failure inputs.
#define LLVMFuzzerTestOneInput framelistFuzzOne
#include "../fuzz/framelist_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

TEST(FrameListFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("framelist", framelistFuzzOne), 0); }
