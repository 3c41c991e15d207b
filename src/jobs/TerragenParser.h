#pragma once
// Reads a Terragen project (".tgd", XML-like UTF-8 text) for the frame range,
// the master renderer's resolution and output file name, and whether a
// global-illumination pre-pass can be rendered.
#include "common/Error.h"
#include "jobs/ScenefileParser.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorell {

// A project the agent cannot make sense of. The text reads
// "Terragen parsing error: " followed by the message.
class TGDError : public VantorellError {
public:
    explicit TGDError(const std::string &message);
    const std::string &message() const { return message_; }
    const char *typeName() const override { return "TGDError"; }

private:
    std::string message_;
};

class TGD {
public:
    // Reads the whole project. Throws SceneFileError when it cannot be read
    // and TGDError when it is not UTF-8 text.
    explicit TGD(const std::string &path);

    const std::string &path() const { return path_; }
    const std::string &text() const { return text_; }

    // The first value written as: whitespace, the keyword, ` = "value"`.
    static std::optional<std::string> find(std::string_view keyword, std::string_view text);
    // Every piece of the project from "<name" (a name prefix) to the nearest
    // following "</name>", in file order. Views into text().
    std::vector<std::string_view> sections(std::string_view name) const;
    // The same within any text; `minInner` is the least number of characters
    // between the opening name and the closing tag.
    static std::vector<std::string_view> sections(std::string_view name, std::string_view text,
                                                  std::size_t minInner = 0);
    // The render section that renders: the last one marked master="1", else
    // the first. Throws TGDError when there is none.
    std::string_view master_renderer() const;
    // (output name, format) of the file named by `keyword` in `text`: the
    // file name without folder, frame-number placeholder and extension, and
    // the extension without its dot. Throws TGDError when the value is
    // missing or empty.
    static std::pair<std::string, std::string> tgd_extract_filename(std::string_view keyword, std::string_view text);
    std::pair<std::string, std::string> output_filenames() const;
    // Whether the project can pre-render its GI cache, given the folder its
    // cache files are read relative to.
    bool can_preprocess(const std::string &cache_dir) const;

private:
    std::string path_;
    std::string text_;
};

// Findings "framelist", "outputname", "outputformat", "gipass", and "hres"
// and "vres" when the master renderer gives them. Throws TGDError or
// SceneFileError when the project cannot be used.
SceneFindings terragen_parser(const std::string &path);

}  // namespace vantorell
