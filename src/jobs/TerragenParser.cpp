/*
 * Pulls render settings out of a Terragen project by searching its text, without building a
 * document tree. TGD loads the file, refuses it if it is not UTF-8 and unifies its line breaks;
 * sections then cuts elements out of that text as views, and find copies single quoted values out
 * of them. terragen_parser takes the frame range from the whole project, and the size and output
 * name from the render section that master_renderer picks. can_preprocess supplies the gipass flag
 * and may look on disk for a GI cache. The views point into the TGD object, so it has to outlive
 * them.
 */
#include "jobs/TerragenParser.h"

#include "core/platform/Platform.h"

#include <QRegularExpression>
#include <QString>
#include <filesystem>

namespace vantorell {

namespace fs = std::filesystem;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes taken by the UTF-8 character that starts with `lead`.
std::size_t characterLength(unsigned char lead) {
    // Counts on a valid lead byte, which holds because the constructor refuses text that is not
    // UTF-8.
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// "\r\n" and lone "\r" become "\n", as a text-mode read would make them.
void normaliseLineBreaks(std::string &text) {
    if (text.find('\r') == std::string::npos) return;
    // Writing never overtakes reading, so the text can be rewritten in place: "a\r\nb\rc" becomes
    // "a\nb\nc".
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            text[out++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            text[out++] = text[i];
        }
    }
    text.resize(out);
}

// Removes every frame-number placeholder: "%", optional digits, "d", and
// the one character after it if there is one on the line.
std::string removeFramePlaceholders(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        if (name[i] == '%') {
            std::size_t j = i + 1;
            while (j < name.size() && isDigit(name[j])) ++j;
            if (j < name.size() && name[j] == 'd') {
                ++j;
                // The character after the "d" goes too, in full even when it takes several bytes,
                // so "beauty%04d_v2" becomes "beautyv2".
                if (j < name.size() && name[j] != '\n')
                    j = std::min(name.size(), j + characterLength(static_cast<unsigned char>(name[j])));
                i = j;
                continue;
            }
        }
        // Also reached by a "%" that starts no placeholder: "50%" and "%04x" stay as they are.
        out += name[i++];
    }
    return out;
}

// Root and extension (with its dot) as the usual path rule splits them: the
// extension starts at the last dot, unless only dots come before it.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, {}};
    const std::size_t firstNonDot = name.find_first_not_of('.');
    // Leading dots belong to the name, so ".hidden" has no extension, while "a.b.exr" splits into
    // "a.b" and ".exr".
    if (firstNonDot == std::string_view::npos || firstNonDot >= dot) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// Folder and file name of a path; the folder loses its trailing separators
// unless it is nothing but separators. Windows paths split at either slash.
std::pair<std::string, std::string> splitPath(const std::string &path, bool mac) {
    const char *separators = mac ? "/" : "/\\";
    const std::size_t last = path.find_last_of(separators);
    const std::size_t cut = last == std::string::npos ? 0 : last + 1;
    std::string head = path.substr(0, cut), tail = path.substr(cut);
    // "cache/gi/x.gic" gives "cache/gi" and "x.gic", but "/x.gic" keeps "/" as its folder, since
    // stripping it would turn the root into a relative path.
    if (!head.empty() && head.find_first_not_of(separators) != std::string::npos)
        head.erase(head.find_last_not_of(separators) + 1);
    return {head, tail};
}

bool isAbsolute(const std::string &path, bool mac) {
    if (mac) return !path.empty() && path[0] == '/';
    // A colon in second place marks a drive, so "C:\cache" is not joined to the project's folder.
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() >= 2 && path[1] == ':');
}

// `folder` inside `base`, unless `folder` is absolute.
std::string sceneJoin(const std::string &base, const std::string &folder, bool mac) {
    if (base.empty() || isAbsolute(folder, mac)) return folder;
    const char separator = mac ? '/' : '\\';
    const bool endsWithSeparator = base.back() == '/' || (!mac && base.back() == '\\');
    // An empty folder is allowed and gives the base with a trailing separator, "/proj/" for
    // "/proj", which still names the base.
    return endsWithSeparator ? base + folder : base + separator + folder;
}

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a GI cache the project reads already exists. A folder that cannot
// be listed holds no cache as far as we can tell.
bool giCacheExists(const std::string &cacheDir, const std::string &cacheName) {
    const platform::Platform &os = platform::current();
    const bool mac = os.isMac();
    auto [folder, file] = splitPath(cacheName, mac);
    // Splits a numbered name around its placeholder: "gi%04d.gic" gives "gi" and ".gic". Digits
    // and at least one character on either side are required, so "%04d.gic" is handled as a plain
    // name.
    const QRegularExpression numbered(QStringLiteral("^(.+?)%\\d+d*(.+)"));
    const QRegularExpressionMatch m = numbered.match(QString::fromStdString(file));
    // Without a frame number only the file name counts, looked for right in the cache folder.
    if (!m.hasMatch()) return os.exists(sceneJoin(cacheDir, file, mac));

    const std::string prefix = m.captured(1).toStdString(), suffix = m.captured(2).toStdString();
    const auto entries = os.listDir(sceneJoin(cacheDir, folder, mac));
    if (!entries) return false;
    // What lies between prefix and suffix is not compared, so the file of any one frame is enough.
    for (const auto &entry : *entries)
        if (startsWith(entry.name, prefix) && endsWith(entry.name, suffix)) return true;
    return false;
}

}  // namespace

TGDError::TGDError(const std::string &message)
    : VantorellError("Terragen parsing error: " + message), message_(message) {}

TGD::TGD(const std::string &path) : path_(path), text_(readSceneFile(path)) {
    // Checked before the line breaks are changed, so the reported offset fits the file as it is on
    // disk.
    const std::size_t bad = firstInvalidUtf8(text_);
    if (bad != std::string::npos) {
        text_.clear();
        throw TGDError("The project is not UTF-8 text (byte " + std::to_string(bad) + ")");
    }
    normaliseLineBreaks(text_);
}

// Looks for keyword = "value" with exactly that spacing and returns the first value that is closed
// on its own line. The value comes back as written, and an empty one is returned as an empty
// string, not as absent.
std::optional<std::string> TGD::find(std::string_view keyword, std::string_view text) {
    if (keyword.empty()) return std::nullopt;
    std::string needle(keyword);
    needle += " = \"";
    // The search starts at 1 because the character before the match is read next.
    for (std::size_t at = text.find(needle, 1); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        // Keeps a keyword from matching the tail of a longer one: "width" must not be found in
        // "image_width".
        if (!isSpace(text[at - 1])) continue;
        const std::size_t valueStart = at + needle.size();
        // Whichever comes first decides; a line break before the closing quote means the value is
        // unterminated, and the search moves on.
        const std::size_t close = text.find_first_of("\"\n", valueStart);
        if (close != std::string_view::npos && text[close] == '"')
            return std::string(text.substr(valueStart, close - valueStart));
    }
    return std::nullopt;
}

// Returns the elements in order and without overlap, each from its opening tag to the first
// closing tag after it. minInner is the least number of characters that must lie between the tag's
// name and that closing tag.
std::vector<std::string_view> TGD::sections(std::string_view name, std::string_view text, std::size_t minInner) {
    std::vector<std::string_view> found;
    if (name.empty()) return found;
    const std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
    std::size_t from = 0;
    for (;;) {
        const std::size_t start = text.find(open, from);
        if (start == std::string_view::npos) break;
        // No later opening can find a closing tag this one did not.
        const std::size_t end = text.find(close, start + open.size() + minInner);
        if (end == std::string_view::npos) break;
        found.push_back(text.substr(start, end + close.size() - start));
        // Resuming after the closing tag means that openings inside a section already found are
        // not reported again.
        from = end + close.size();
    }
    return found;
}

std::vector<std::string_view> TGD::sections(std::string_view name) const { return sections(name, text_); }

std::string_view TGD::master_renderer() const {
    const auto renders = sections("render");
    if (renders.empty()) throw TGDError("Unable to find any render section");
    std::string_view master = renders.front();
    // The first section is only the fallback. The loop does not stop at a match, so the last
    // section marked as master wins.
    for (auto section : renders)
        if (find("master", section) == std::optional<std::string>("1")) master = section;
    return master;
}

// Returns the bare name and the extension without its dot: "C:\out\shot.%04d.exr" gives "shot."
// and "exr".
std::pair<std::string, std::string> TGD::tgd_extract_filename(std::string_view keyword, std::string_view text) {
    const std::optional<std::string> value = find(keyword, text);
    if (!value || value->empty()) throw TGDError("Can't find " + std::string(keyword));
    std::string_view name = *value;
    // Both kinds of slash are cut on every platform, and together the two steps leave what follows
    // the last slash of either kind.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (auto backslash = name.rfind('\\'); backslash != std::string_view::npos) name.remove_prefix(backslash + 1);
    auto [root, extension] = splitExtension(name);
    if (!extension.empty()) extension.remove_prefix(1);
    // Both parts are copied into strings here, because the views point into a local value that
    // ends with this call.
    return {removeFramePlaceholders(root), std::string(extension)};
}

std::pair<std::string, std::string> TGD::output_filenames() const {
    return tgd_extract_filename("output_image_filename", master_renderer());
}

bool TGD::can_preprocess(const std::string &cache_dir) const {
    // A GI pass needs exactly one enviro_light, in mode 1, and exactly one block of GI settings in
    // the master renderer; none or several means no.
    const auto lights = sections("enviro_light", text_, 1);
    if (lights.size() != 1 || find("mode", lights.front()) != std::optional<std::string>("1")) return false;
    const auto giSettings = sections("render_GI_settings", master_renderer());
    if (giSettings.size() != 1) return false;
    const std::string_view gi = giSettings.front();
    // A cache that is to be read and already exists makes the pass unnecessary. If its name is
    // missing or empty, or no file is found, the pass remains possible.
    if (find("read_from_GI_cache_file", gi) == std::optional<std::string>("1")) {
        const std::optional<std::string> cacheName = find("GI_cache_filename_to_read", gi);
        if (cacheName && !cacheName->empty() && giCacheExists(cache_dir, *cacheName)) return false;
    }
    return true;
}

SceneFindings terragen_parser(const std::string &path) {
    const TGD tgd(path);
    // Both ends of the frame range are mandatory, and so is the output name further down; width
    // and height are simply left out when absent.
    const auto start = TGD::find("start_frame", tgd.text());
    if (!start) throw TGDError("Can't find start_frame");
    const auto end = TGD::find("end_frame", tgd.text());
    if (!end) throw TGDError("Can't find end_frame");

    SceneFindings findings;
    // The values are joined as text and not checked as numbers: "1" and "100" give "1:100".
    findings["framelist"] = *start + ":" + *end;
    const std::string_view master = tgd.master_renderer();
    if (auto width = TGD::find("image_width", master)) findings["hres"] = *width;
    if (auto height = TGD::find("image_height", master)) findings["vres"] = *height;
    auto [name, format] = tgd.output_filenames();
    findings["outputname"] = name;
    findings["outputformat"] = format;
    // Relative cache names are resolved against the project's own folder. The path is UTF-8, so
    // u8path is used to keep it from being read in the system's encoding.
    findings["gipass"] = tgd.can_preprocess(fs::u8path(path).parent_path().u8string());
    return findings;
}

}  // namespace vantorell
