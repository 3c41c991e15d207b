// Replays the sceneparsers fuzz target's seeds and kept failure inputs.
#include "SceneParsersFuzz.h"
#include "FuzzReplay.h"

TEST(SceneParsersFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("sceneparsers", sceneparsersfuzz::fuzzOne), 0); }
