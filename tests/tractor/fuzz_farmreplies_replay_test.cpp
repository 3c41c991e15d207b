// Replays the farmreplies fuzz target's seeds and kept failure inputs.
#include "FarmRepliesFuzz.h"
#include "FuzzReplay.h"

TEST(FarmRepliesFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("farmreplies", farmrepliesfuzz::fuzzOne), 0); }
