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
    void line(std::string_view text);

    // The referenced paths as written (unescaped), each once, in scene order.
    const std::vector<std::string> &references() const { return references_; }
    SceneReferenceKind kind() const { return kind_; }

private:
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
