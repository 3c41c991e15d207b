// Replays the deployment fuzz target's seeds and kept failure inputs.
#define LLVMFuzzerTestOneInput deploymentFuzzOne
#include "../fuzz/deployment_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

TEST(DeploymentFileFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("deployment", deploymentFuzzOne), 0); }
