// libFuzzer target over the three scene parsers (Maya ASCII, Lightwave,
// Terragen): scene files come from anywhere an artist found them. The first
// byte picks the parser; the rest is written to a scene file and parsed the
// way the submission reads it. A scene is read or refused with a
// VantorellError; the frame list it gives reads or is refused cleanly.
#include "SceneParsersFuzz.h"

#include "FuzzSupport.h"
#include "common/FrameList.h"
#include "jobs/LightwaveParser.h"
#include "jobs/MayaParser.h"
#include "jobs/TerragenParser.h"

#include <cstdint>
#include <string>

using namespace vantorell;

int sceneparsersfuzz::fuzzOne(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const names[] = {"scene.ma", "scene.lws", "scene.tgd"};
    static const ScenefileParser parsers[] = {maya_parser, lightwave_parser, terragen_parser};
    const int which = data[0] % 3;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const auto path = fuzzsupport::scratch() / names[which];
    fuzzsupport::writeFile(path, text);
    try {
        const SceneFindings findings = parsers[which](path.string());
        if (auto frames = findingText(findings, "framelist")) (void)losar_to_set_checked(*frames, MaxFramesPerJob);
        (void)findingList(findings, "camera");
        (void)findingText(findings, "hres");
        (void)findingText(findings, "vres");
        (void)findingText(findings, "outputname");
        (void)findingFlag(findings, "gipass");
    } catch (const VantorellError &) {
        // The expected way to refuse a scene.
    }
    // The helpers the submission calls on scene text directly.
    std::vector<std::string> cameras;
    maya_camera_check(cameras, text);
    (void)maya_attr(text, "width");
    (void)TGD::find("start_frame", text);
    (void)TGD::sections("render", text);
    try {
        (void)TGD::tgd_extract_filename("output_image_filename", text);
    } catch (const TGDError &) {
    }
    return 0;
}
