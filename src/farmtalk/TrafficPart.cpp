/*
 * Defines the virtual destructor for the interface that conversation parts implement.
 */
#include "farmtalk/TrafficPart.h"

namespace vantorell::farmtalk {

TrafficPart::~TrafficPart() = default;

}  // namespace vantorell::farmtalk
