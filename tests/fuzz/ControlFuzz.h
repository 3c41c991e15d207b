#pragma once
// The control fuzz target's logic, shared by the libFuzzer entry point and the
// test that replays the seeds and kept findings.
#include <cstddef>
#include <cstdint>

namespace controlfuzz {

// One input; aborts on a finding, returns 0 otherwise.
int fuzzOne(const uint8_t *data, size_t size);

}  // namespace controlfuzz
