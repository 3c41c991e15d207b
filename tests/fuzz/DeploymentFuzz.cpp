// libFuzzer target over the deployment file reader: a file an installer or
// an administrator edits. It either gives a complete deployment or refuses
// with a DeploymentError; what it gives satisfies the reader's own promises.
#include "DeploymentFuzz.h"

#include "FuzzSupport.h"
#include "core/Deployment.h"

#include <cstdint>
#include <string>

using namespace vantorell;

int deploymentfuzz::fuzzOne(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    Deployment d;
    try {
        d = parseDeployment(text, "/opt/vantorell/resources/deployment.json");
    } catch (const DeploymentError &) {
        return 0;
    }
    if (d.farm.urls.empty() || d.farm.weights.size() != d.farm.urls.size() || d.farm.ports.empty())
        fuzzsupport::finding("an incomplete farm was accepted");
    for (int port : d.farm.ports)
        if (port < 1 || port > 65535) fuzzsupport::finding("port out of range accepted");
    if (d.staticLinkKey.size() != 32) fuzzsupport::finding("link key of the wrong length accepted");
    for (const char *name : WebValueNames) (void)d.webValue(name);
    if (d.caBundle && (d.caBundle->empty() || d.caBundle->front() != '/'))
        fuzzsupport::finding("relative CA bundle path left relative");
    return 0;
}
