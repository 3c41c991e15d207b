// libFuzzer entry point over the deployment file reader (see DeploymentFuzz.cpp).
#include "DeploymentFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return deploymentfuzz::fuzzOne(data, size); }
