// Replays the deployment fuzz target's seeds and kept failure inputs.
#include "DeploymentFuzz.h"
#include "FuzzReplay.h"

TEST(DeploymentFileFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("deployment", deploymentfuzz::fuzzOne), 0); }
