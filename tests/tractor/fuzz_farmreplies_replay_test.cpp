// Replays the farmreplies fuzz target's seeds and kept failure inputs.
#define LLVMFuzzerTestOneInput farmrepliesFuzzOne
#include "../fuzz/farmreplies_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

TEST(FarmRepliesFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("farmreplies", farmrepliesFuzzOne), 0); }
