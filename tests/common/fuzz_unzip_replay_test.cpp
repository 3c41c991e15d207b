// Replays the unzip fuzz target's seeds and kept failure inputs.
#include "UnzipFuzz.h"
#include "FuzzReplay.h"

TEST(UnzipFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("unzip", unzipfuzz::fuzzOne), 0); }
