/*
 * Holds the table of application versions and answers questions about them: lookup by full name or
 * family, subscene wording, tile support and help links. The first render_apps() call runs
 * buildCatalogue, which passes each entry through add; add keeps entries_ (the order) and index_
 * (full name to position in entries_) in step, and find, at and family read them. The link
 * functions work apart from the catalogue and ask a lookup for each address.
 */
#include "jobs/RenderApp.h"

#include "core/Deployment.h"
#include "jobs/LightwaveParser.h"
#include "jobs/MayaParser.h"
#include "jobs/TerragenParser.h"

#include <QString>
#include <algorithm>

namespace vantorell {

namespace {

// Goes through QString so that letters outside ASCII are folded too; the text is taken as UTF-8.
std::string lower(const std::string &text) { return QString::fromStdString(text).toLower().toStdString(); }

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

bool oneOf(const std::string &value, std::initializer_list<const char *> choices) {
    return std::any_of(choices.begin(), choices.end(), [&](const char *c) { return value == c; });
}

using Versions = std::initializer_list<std::pair<const char *, int>>;

RenderAppCatalogue buildCatalogue() {
    RenderAppCatalogue catalogue;
    const std::vector<std::string> none;

    for (auto [version, number] : Versions{{"2018", 2018}, {"2019", 2019}, {"2020", 2020}, {"2026", 2026}})
        catalogue.add(RenderApp("Maya", version, number, {".ma"}, mayaOutputFormats(), &maya_parser));

    // The number, not the name, orders the family: S26 is 26, so "2023" follows as 27 and "2026"
    // is 30.
    for (auto [version, number] : Versions{{"S24", 24}, {"R25", 25}, {"S26", 26}, {"2023", 27}, {"2024", 28}, {"2025", 29}, {"2026", 30}})
        catalogue.add(RenderApp("Cinema4D", version, number, {".c4d"}, none, nullptr));

    for (auto [version, number] : Versions{{"2015", 12}, {"2018", 13}}) {
        RenderApp app("Lightwave", version, number, {".lws"}, none, &lightwave_parser);
        app.sceneSubdir = "Scenes";
        catalogue.add(std::move(app));
    }

    for (auto [version, number] : Versions{{"10", 1000}, {"11", 1100}, {"12", 1200}, {"13", 1300}, {"16", 1600}}) {
        RenderApp app("Modo", version, number, {".lxo", ".lpk"}, modoOutputFormats(), nullptr);
        app.need_resolution = true;
        catalogue.add(std::move(app));
    }

    // Frontier has no number in its name and gets 41 to sort after "4", which is 40.
    for (auto [version, number] : Versions{{"2.5", 25}, {"3.4", 34}, {"4", 40}, {"Frontier", 41}}) {
        RenderApp app("Terragen", version, number, {".tgd"}, none, &terragen_parser);
        app.need_output_name = false;
        catalogue.add(std::move(app));
    }

    // 2.7 stays out of the loop below because it keeps the defaults: not always GPU, and rate
    // index 0.
    catalogue.add(RenderApp("Blender", "2.7", 27, {".blend"}, none, nullptr));
    for (auto [version, number] : Versions{{"2.8", 28}, {"2.9", 29}, {"3.2", 32}, {"3.5", 35}, {"4.2", 42}, {"4.4", 44}, {"4.5", 45}}) {
        RenderApp app("Blender", version, number, {".blend"}, none, nullptr);
        app.is_always_gpu = true;
        app.rate_index_default = 3;
        catalogue.add(std::move(app));
    }
    return catalogue;
}

}  // namespace

// fullName is built from the members, not from the parameters, which are already moved from by
// then. This relies on appName and versionName being declared before fullName in the struct,
// because members are initialised in declaration order.
RenderApp::RenderApp(std::string appName_, std::string versionName_, int versionNumber_,
                     std::vector<std::string> extensions_, std::vector<std::string> output_formats_,
                     ScenefileParser scenefile_parser_)
    : appName(std::move(appName_)),
      versionName(std::move(versionName_)),
      fullName(appName + " " + versionName),
      versionNumber(versionNumber_),
      extensions(std::move(extensions_)),
      output_formats(std::move(output_formats_)),
      scenefile_parser(scenefile_parser_) {
    // The lower-case copies are made only here, so a later change of output_formats would not
    // reach contains_output_format.
    lowerOutputFormats_.reserve(output_formats.size());
    for (const auto &format : output_formats) lowerOutputFormats_.push_back(lower(format));
}

bool RenderApp::contains_output_format(const std::string &format) const {
    if (format.empty()) return false;
    // Both sides are in lower case: "EXRTILED_16" finds Modo's "exrTiled_16".
    const std::string wanted = lower(format);
    return std::find(lowerOutputFormats_.begin(), lowerOutputFormats_.end(), wanted) != lowerOutputFormats_.end();
}

std::string RenderApp::subscene_name() const {
    if (appName == "Maya") return "camera";
    if (appName == "Cinema4D") return "take";
    throw RenderAppError("Render app \"" + fullName + "\" has no subscenes");
}

std::string RenderApp::plural_subscene_name() const {
    if (appName == "Maya") return "cameras";
    if (appName == "Cinema4D") return "takes";
    throw RenderAppError("Render app \"" + fullName + "\" has no subscenes");
}

const RenderApp &RenderAppCatalogue::add(RenderApp app) {
    if (index_.count(app.fullName)) throw RenderAppError("Render app \"" + app.fullName + "\" is already defined");
    // The size is read before push_back, so it is the position the new entry gets: 0 for the first
    // one. The index stores positions rather than pointers because a growing vector moves its
    // entries; for the same reason the returned reference, and pointers from find or family, last
    // only until the next add.
    index_.emplace(app.fullName, entries_.size());
    entries_.push_back(std::move(app));
    return entries_.back();
}

const RenderApp *RenderAppCatalogue::find(const std::string &fullName) const {
    auto it = index_.find(fullName);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

const RenderApp &RenderAppCatalogue::at(const std::string &fullName) const {
    if (const RenderApp *app = find(fullName)) return *app;
    throw RenderAppError("Unknown render app \"" + fullName + "\"");
}

std::vector<const RenderApp *> RenderAppCatalogue::family(const std::string &appName) const {
    std::vector<const RenderApp *> found;
    for (const auto &app : entries_)
        if (app.appName == appName) found.push_back(&app);
    return found;
}

const RenderAppCatalogue &render_apps() {
    // Initialised once even when several threads call at the same time. If buildCatalogue throws
    // over a duplicate name, the error reaches the caller and the next call builds again.
    static const RenderAppCatalogue catalogue = buildCatalogue();
    return catalogue;
}

const std::vector<std::string> &mayaOutputFormats() {
    static const std::vector<std::string> formats = {"bmp", "sgi",  "alias", "cin", "dds", "exr", "eps",
                                                     "gif", "iff",  "iff16", "jpeg", "png", "qlt", "rla",
                                                     "si",  "tga",  "tif",   "tig",  "tim"};
    return formats;
}

const std::vector<std::string> &modoOutputFormats() {
    static const std::vector<std::string> formats = {
        "bmp",        "png",      "exr",        "exr16", "exr32", "exrTiled_16", "exrTiled_32", "exrLayer", "exrLayer_32",
        "flx",        "gif",      "hdr",        "jpg",   "jp2",   "jp216",       "jp216loss",   "LayeredPSD", "multiPng",
        "multiPng16", "png16",    "psd",        "sgi",   "tga",   "tif",         "tif16",       "Big"};
    return formats;
}

bool format_is_tileable(const std::string &renderapp, const std::string &format) {
    // "Maya 2020" becomes "maya2020", so the prefix tests below fit both full and family names.
    std::string app = lower(renderapp);
    app.erase(std::remove(app.begin(), app.end(), ' '), app.end());
    std::string fmt = lower(format);
    // Drops the leading dots: ".exr" becomes "exr". A format of dots alone becomes empty, since
    // the search finds nothing and the whole size is erased.
    fmt.erase(0, fmt.find_first_not_of('.') == std::string::npos ? fmt.size() : fmt.find_first_not_of('.'));

    if (startsWith(app, "lightwave")) return true;
    if (app == "vue2016") return true;
    // With the blanks gone "3D Studio Max" reads "3dstudiomax", so it passes this test just as
    // names beginning with "3ds" do.
    if (startsWith(app, "3ds")) return oneOf(fmt, {"bmp", "exr", "jpg", "png", "tif", "jpeg", "tiff"});
    if (startsWith(app, "blender")) return oneOf(fmt, {"bmp", "jpg", "png", "tif", "jpeg", "tiff"});
    if (startsWith(app, "modo"))
        return oneOf(fmt, {"bmp", "exr", "jpg", "png", "tif", "tiff", "exr16", "exr32", "png16", "tif16"});
    if (startsWith(app, "terragen")) return oneOf(fmt, {"bmp", "exr", "jpg", "png", "tif", "tiff"});
    if (startsWith(app, "maya")) return oneOf(fmt, {"bmp", "exr", "png", "tif", "jpeg", "tiff", "openexr"});
    // Families without a test above, Cinema4D among them, are not tiled whatever the format.
    return false;
}

const std::vector<std::string> &renderAppLinkFamilies() {
    static const std::vector<std::string> families = {
        "3D Studio Max", "AfterEffects", "Arnold", "Blender",   "Cinema4D", "Lightwave", "LuxRender", "Houdini",
        "Maxwell",       "Maya",         "Modo",   "Softimage", "Terragen", "Vue",       "Octane"};
    return families;
}

std::string renderAppVersionUrlKey(const std::string &family) { return "UrlVersions/" + family; }
std::string renderAppPreparationUrlKey(const std::string &family) { return "UrlPreparation/" + family; }

std::map<std::string, RenderAppLinks> renderAppLinks(const WebValueLookup &webValue) {
    std::map<std::string, RenderAppLinks> links;
    for (const auto &family : renderAppLinkFamilies()) {
        RenderAppLinks entry;
        // Calling an empty std::function would throw; without a lookup each family still gets its
        // entry, with both addresses empty.
        if (webValue) {
            entry.versionUrl = webValue(renderAppVersionUrlKey(family)).value_or("");
            entry.preparationUrl = webValue(renderAppPreparationUrlKey(family)).value_or("");
        }
        links.emplace(family, std::move(entry));
    }
    return links;
}

std::map<std::string, RenderAppLinks> renderAppLinks() {
    const Deployment &d = deployment();
    // The lookup is used only before this call returns, so it can hold d by reference.
    return renderAppLinks([&d](const std::string &name) -> std::optional<std::string> {
        auto it = d.web.find(name);
        if (it == d.web.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace vantorell
