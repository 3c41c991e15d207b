// Replays the watchfile fuzz target's seeds and kept failure inputs.
#define LLVMFuzzerTestOneInput watchfileFuzzOne
#include "../fuzz/watchfile_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

TEST(WatchFileFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("watchfile", watchfileFuzzOne), 0); }
