#pragma once
// The deployment configuration: what the farm operator supplies for an
// installation (farm hosts and ports, the farm's public key, the static link
// key, web addresses, the update signing key). Nothing of it is built in.
//
// Where it is read from: the file named by the environment variable
// VANTORELL_DEPLOYMENT when that is set and non-empty, otherwise
// "deployment.json" in the program's resource folder, which is the
// "resources" subfolder of the program's folder (beside the pictures).
//
// The file is one JSON object:
//   "farm": {"urls": [host...], "weights": [int...], "backupUrls": [host...], "ports": [int...]}
//   "farmPublicKey": PEM text of the farm's RSA public key
//   "staticLinkKey": exactly 32 printable ASCII characters
//   "web": {"UpdateVersionsUrl": text, ... one text per name in WebValueNames}
//   "updatePublicKey": PEM text (optional)
//   "caBundle": path of a CA bundle file, relative to the deployment file's folder (optional)
#include "common/Error.h"
#include "core/platform/Platform.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class DeploymentError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "DeploymentError"; }
};

struct Deployment {
    struct Farm {
        std::vector<std::string> urls;        // primary hosts
        std::vector<int> weights;             // one per primary host
        std::vector<std::string> backupUrls;  // backup hosts
        std::vector<int> ports;               // in order of preference
    };

    std::string file;  // the file it was read from
    Farm farm;
    std::string farmPublicKey;
    std::string staticLinkKey;
    std::map<std::string, std::string> web;  // "UrlTos" -> address, ...
    std::optional<std::string> updatePublicKey;
    std::optional<std::string> caBundle;  // absolute path

    // The web value of that name; DeploymentError when there is none.
    const std::string &webValue(const std::string &name) const;
};

// The web values every deployment must give.
extern const std::array<const char *, 15> WebValueNames;

// The file loadDeployment reads (see above).
std::string deploymentPath(const platform::Platform &p = platform::current());

// Builds the configuration from the file's text. Everything wrong, a missing
// member, a wrong type, a key of the wrong length, is a DeploymentError whose
// text names the file and the fault (key values are never quoted).
Deployment parseDeployment(const std::string &jsonText, const std::string &file);

// Reads and checks the file.
Deployment readDeployment(const std::string &file, const platform::Platform &p = platform::current());

// Reads the deployment file and makes it the process-wide configuration.
const Deployment &loadDeployment();
// The process-wide configuration; DeploymentError before loadDeployment.
const Deployment &deployment();
// Installs a configuration (tests, tools).
void setDeployment(Deployment d);

}  // namespace vantorell
