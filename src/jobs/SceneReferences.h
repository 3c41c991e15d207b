#pragma once
// The files a scene refers to (textures, referenced scenes, objects, images,
// heightfields) as the scene writes them, and which of them lead to no file.
// A job that renders black or pink because a texture never reached the farm
// is the most common failure users meet; the submission lists such files
// before the job goes out. The collector sees the scene one line at a time,
// so it rides along with the job folder analysis' read of the scene.
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorell {

enum class SceneReferenceKind { none, maya_ascii, lightwave, terragen };

// The kind of references to look for in scenes of an application family
// ("Maya", "Lightwave", "Terragen"); `none` for the others.
SceneReferenceKind sceneReferenceKind(const std::string &appName);

class SceneReferenceCollector {
public:
    // More references than this are not collected: a scene that names so many
    // files is generated, and listing them would help nobody.
    static constexpr std::size_t MaxReferences = 100000;

    explicit SceneReferenceCollector(SceneReferenceKind kind) : kind_(kind) {}

    // One line of the scene without its "\n" (a trailing "\r" is ignored).
    // Every line of a large scene passes here, most naming no file: those
    // are passed over in line, without a call.
    void line(std::string_view text) {
        if (kind_ == SceneReferenceKind::maya_ascii && pendingCommand_.empty() && !mayaMayRefer(text)) return;
        readLine(text);
    }

    // The referenced paths as written (unescaped), each once, in scene order.
    const std::vector<std::string> &references() const { return references_; }
    SceneReferenceKind kind() const { return kind_; }

private:
    // False only for Maya lines that cannot name a file: neither a "file"
    // command nor a "setAttr" of an attribute whose name starts as a file
    // attribute's does (ftn, fn, imn, cfp, dso, abc_File and their long names).
    static bool mayaMayRefer(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size() && (text[i] == '\t' || text[i] == ' ')) ++i;
        if (i == text.size()) return false;
        if (text[i] == 'f') return true;
        if (text[i] != 's') return false;
        // setAttr ".name... with the name at once; any other form is read whole.
        if (text.size() < i + 11 || text.compare(i, 10, "setAttr \".") != 0) return true;
        const char n = text[i + 10];
        return n == 'f' || n == 'i' || n == 'c' || n == 'd' || n == 'a';
    }
    void readLine(std::string_view text);
    void add(std::string path);
    void mayaLine(std::string_view text);
    void mayaFileCommand(std::string_view command);
    void lightwaveLine(std::string_view text);
    void terragenLine(std::string_view text);

    SceneReferenceKind kind_;
    std::vector<std::string> references_;
    std::unordered_set<std::string> seen_;
    std::string pendingCommand_;  // a Maya "file" command continued on the next lines
};

// Every reference of a whole scene text (tests, small scenes).
std::vector<std::string> scene_references(SceneReferenceKind kind, std::string_view text);

// Whether a reference leads to a file: an absolute path that exists on this
// machine, or a relative one found under the job root or beside the scene.
// Frame and tile tokens ("####", "%04d", "<UDIM>", "<f>", "$F4") match any
// file whose name fits. References naming environment variables cannot be
// decided here and count as found. Reads the disk.
bool reference_resolves(const std::string &reference, const std::string &job_root, const std::string &scene_folder);

// The references that lead to no file, sorted. References found in
// `known_files` (files already seen on the disk) are not looked up again.
std::vector<std::string> unresolved_references(const std::vector<std::string> &references,
                                               const std::string &job_root, const std::string &scene_path,
                                               const std::set<std::string> *known_files = nullptr);

}  // namespace vantorell
