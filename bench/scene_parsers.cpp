// Throughput of the scene parsers on generated scenes: a large Maya ASCII
// scene (mostly irrelevant setAttr lines, as real ones are), a Lightwave
// scene and a Terragen project. Prints MB/s for each.
#include "jobs/LightwaveParser.h"
#include "jobs/MayaParser.h"
#include "jobs/TerragenParser.h"

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <string>

using namespace vantorell;

namespace {

// Builds three scene files by repeating a short block of lines and times one parser call on each.
// writeRepeated puts a head before the blocks and a tail after them, and returns the path that
// measure hands to the parser, or an empty string if the file cannot be opened. The path is an
// argument of measure, so writing is finished before the clock starts. The files live in a
// temporary folder that goes when main returns.
std::string writeRepeated(const QTemporaryDir &dir, const char *name, const std::string &head, const std::string &body,
                          std::size_t bytes, const std::string &tail) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(head.data(), qint64(head.size()));
    // Copies are never cut, so the file passes the target by less than one body. The 29-byte
    // Lightwave body fits 256 MiB 9,256,396 times, 28 bytes over. An empty body would loop
    // forever.
    for (std::size_t written = 0; written < bytes; written += body.size()) f.write(body.data(), qint64(body.size()));
    f.write(tail.data(), qint64(tail.size()));
    return path.toStdString();
}

template <typename Parse>
void measure(const char *what, const std::string &path, Parse parse) {
    const double megabytes = double(QFile(QString::fromStdString(path)).size()) / (1 << 20);
    const auto start = std::chrono::steady_clock::now();
    // The findings outlive the second clock reading, so freeing them is not timed.
    const SceneFindings findings = parse(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s %8.1f MB in %6.3f s  %8.1f MB/s  (%zu findings)\n", what, megabytes, seconds,
                megabytes / seconds, findings.size());
}

}  // namespace

int main() {
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const std::size_t size = std::size_t(256) << 20;

    const std::string mayaBody =
        "createNode mesh -n \"pCubeShape1\" -p \"pCube1\";\n"
        "\tsetAttr -k off \".v\";\n"
        "\tsetAttr \".vir\" yes;\n"
        "\tsetAttr -s 8 \".pt[0:7]\" -type \"float3\"  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0;\n"
        "\tsetAttr \".uvst[0].uvsn\" -type \"string\" \"map1\";\n"
        "createNode camera -n \"camShape\" -p \"cam\";\n";
    // The renderer and the width stand only in the tail, behind the whole body, so a parser that
    // reports them has to get through all of it first.
    measure("maya_parser (256 MB)",
            writeRepeated(dir, "big.ma", "//Maya ASCII 2020 scene\n", mayaBody, size,
                          "\tsetAttr \".ren\" -type \"string\" \"arnold\";\n\tsetAttr \".w\" 1920;\n"),
            maya_parser);

    measure("lightwave_parser (256 MB)",
            writeRepeated(dir, "big.lws", "LWSC\n5\nFirstFrame 1\n", "ShowObject 7 -1\nObjectMotion\n", size,
                          "LastFrame 100\nFrameSize 640 480\n"),
            lightwave_parser);

    // A quarter of the size, 64 MiB; measure divides by the real file size, so the rates still
    // compare.
    measure("terragen_parser (64 MB)",
            writeRepeated(dir, "big.tgd", "<project\n\tstart_frame = \"1\"\n\tend_frame = \"9\"\n",
                          "\t<node\n\t\tname = \"Displacement\"\n\t\tstrength = \"1\"\n\t\t>\n\t</node>\n",
                          size / 4,
                          "<render\n\timage_width = \"1\"\n\toutput_image_filename = \"a.%04d.exr\"\n></render>\n"),
            terragen_parser);
    return 0;
}
