// Replays the unzip fuzz target's seeds and kept failure inputs.
#define LLVMFuzzerTestOneInput unzipFuzzOne
#include "../fuzz/unzip_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

TEST(UnzipFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("unzip", unzipFuzzOne), 0); }
