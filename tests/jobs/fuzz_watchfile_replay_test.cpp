// Replays the watchfile fuzz target's seeds and kept failure inputs.
#include "WatchFileFuzz.h"
#include "FuzzReplay.h"

TEST(WatchFileFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("watchfile", watchfilefuzz::fuzzOne), 0); }
