#pragma once
// The built-in catalogue of render applications and versions the agent can
// prepare jobs for, the help links per application family, and which output
// formats can be rendered in tiles. The catalogue is fixed; which entries the
// farm accepts is decided at run time elsewhere.
#include "common/Error.h"
#include "jobs/ScenefileParser.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorell {

// A catalogue misuse: an unknown full name, a duplicate entry, or asking a
// family without subscenes for its subscene name.
class RenderAppError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "RenderAppError"; }
};

// One application version.
struct RenderApp {
    RenderApp(std::string appName, std::string versionName, int versionNumber, std::vector<std::string> extensions,
              std::vector<std::string> output_formats, ScenefileParser scenefile_parser);

    std::string appName;      // family, e.g. "Maya"
    std::string versionName;  // e.g. "2018", "S24", "Frontier"
    std::string fullName;     // appName, one space, versionName: the catalogue key
    int versionNumber;        // orders versions within a family only
    std::vector<std::string> extensions;  // with the dot, compared exactly
    std::vector<std::string> output_formats;  // empty: the format is not chosen here; set at construction
    ScenefileParser scenefile_parser;         // null: the scene is not read
    std::optional<std::string> sceneSubdir;   // scenes live in this subfolder of the job
    bool need_output_name = true;
    bool need_resolution = false;
    std::optional<std::string> extra_output;
    bool allow_multiple_scenes = false;
    bool is_always_gpu = false;
    int rate_index_default = 0;

    // `format` (any case) is one of the output formats; empty gives false.
    bool contains_output_format(const std::string &format) const;
    // "camera"/"cameras" for Maya, "take"/"takes" for Cinema4D; other
    // families have no subscenes and throw RenderAppError.
    std::string subscene_name() const;
    std::string plural_subscene_name() const;

private:
    std::vector<std::string> lowerOutputFormats_;
};

// Full name to entry, in declaration order.
class RenderAppCatalogue {
public:
    using const_iterator = std::vector<RenderApp>::const_iterator;

    // Adds the entry; throws RenderAppError when its full name is taken.
    const RenderApp &add(RenderApp app);

    const RenderApp *find(const std::string &fullName) const;  // null when unknown
    const RenderApp &at(const std::string &fullName) const;    // throws RenderAppError
    bool contains(const std::string &fullName) const { return find(fullName) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    // The entries of one family, in declaration order.
    std::vector<const RenderApp *> family(const std::string &appName) const;

private:
    std::vector<RenderApp> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The catalogue, built on first use and never changed afterwards.
const RenderAppCatalogue &render_apps();

// Output format lists shared by several entries.
const std::vector<std::string> &mayaOutputFormats();
const std::vector<std::string> &modoOutputFormats();

// Whether a still of `renderapp` (a full or family name) written as `format`
// can be rendered in tiles. Case, blanks in the name and leading dots of the
// format do not matter.
bool format_is_tileable(const std::string &renderapp, const std::string &format);

// The two support pages of an application family.
struct RenderAppLinks {
    std::string versionUrl;      // supported versions, engines and plug-ins
    std::string preparationUrl;  // how to prepare and submit a job
};

// The families that have help links (every family of the catalogue among them).
const std::vector<std::string> &renderAppLinkFamilies();

// Names under which the deployment configuration keeps a family's two pages.
std::string renderAppVersionUrlKey(const std::string &family);      // "UrlVersions/<family>"
std::string renderAppPreparationUrlKey(const std::string &family);  // "UrlPreparation/<family>"

// Looks up a web address of the deployment configuration by name.
using WebValueLookup = std::function<std::optional<std::string>(const std::string &name)>;

// Family name to its links, with the addresses taken from `webValue`; an
// address the configuration lacks is left empty.
std::map<std::string, RenderAppLinks> renderAppLinks(const WebValueLookup &webValue);
// The same from the web values of the loaded deployment configuration.
std::map<std::string, RenderAppLinks> renderAppLinks();

}  // namespace vantorell
