#include "jobs/MayaParser.h"

#include <QRegularExpression>
#include <QString>
#include <array>

namespace vantorell {

namespace {

const std::array<const char *, 8> AttributesOfInterest = {
    "ren", "currentRenderer", "width", "height", "w", "h", "res", "endFrame"};

// Once the kept lines grow past this they are scanned and dropped, so a
// scene made of nothing but matching lines still parses in bounded memory.
constexpr std::size_t AttributeTextFlushBytes = std::size_t(8) << 20;

// Whether the line names one of the attributes of interest in double quotes
// with its leading dot, e.g. ".w" with the quotes.
bool namesAttributeOfInterest(const std::string &line) {
    for (std::size_t at = line.find("\"."); at != std::string::npos; at = line.find("\".", at + 1)) {
        const std::size_t nameStart = at + 2;
        for (const char *name : AttributesOfInterest) {
            const std::size_t len = std::char_traits<char>::length(name);
            if (line.compare(nameStart, len, name) == 0 && nameStart + len < line.size() &&
                line[nameStart + len] == '"')
                return true;
        }
    }
    return false;
}

bool allDigits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The last string-typed and the last plain setting of one attribute seen so far.
struct AttributeSettings {
    std::optional<std::string> typed, plain;
    std::optional<std::string> value() const { return typed ? typed : plain; }
};

void scanAttribute(const QString &text, const std::string &name, AttributeSettings &settings) {
    const QString quoted = QRegularExpression::escape(QString::fromStdString(name));
    const QRegularExpression typed(
        QStringLiteral("^\\s+setAttr.+?\"\\.") + quoted + QStringLiteral("\"\\s-type\\s\"string\"\\s\"(.+?)\";"),
        QRegularExpression::MultilineOption);
    const QRegularExpression plain(QStringLiteral("^\\s+setAttr.+?\"\\.") + quoted + QStringLiteral("\"\\s(.+?);"),
                                   QRegularExpression::MultilineOption);
    for (auto it = typed.globalMatch(text); it.hasNext();) settings.typed = it.next().captured(1).toStdString();
    for (auto it = plain.globalMatch(text); it.hasNext();) settings.plain = it.next().captured(1).toStdString();
}

// Collects the kept lines and scans them in slices of bounded size.
class AttributeScanner {
public:
    void addLine(const std::string &line) {
        text_ += line;
        text_ += '\n';
        lastLineStart_ = text_.size() - line.size() - 1;
        if (text_.size() >= AttributeTextFlushBytes) flush();
    }

    std::map<std::string, AttributeSettings> finish() {
        flush();
        return settings_;
    }

private:
    void flush() {
        if (text_.empty()) return;
        const QString text = QString::fromUtf8(text_.data(), int(text_.size()));
        for (const char *name : AttributesOfInterest) scanAttribute(text, name, settings_[name]);
        // A setting may run on into the next kept line; keep the last line so
        // that the next slice still sees it.
        text_.erase(0, lastLineStart_);
        lastLineStart_ = 0;
    }

    std::string text_;
    std::size_t lastLineStart_ = 0;
    std::map<std::string, AttributeSettings> settings_;
};

}  // namespace

std::optional<std::string> maya_attr(const std::string &attributeText, const std::string &name) {
    AttributeSettings settings;
    scanAttribute(QString::fromStdString(attributeText), name, settings);
    return settings.value();
}

void maya_camera_check(std::vector<std::string> &cameras, const std::string &line) {
    constexpr std::string_view prefix = "createNode camera -n \"";
    if (!startsWith(line, prefix)) return;
    // The name is at least one character long and runs to the next quote.
    const std::size_t nameStart = prefix.size();
    if (nameStart >= line.size()) return;
    const std::size_t close = line.find('"', nameStart + 1);
    if (close == std::string::npos) return;
    cameras.push_back(line.substr(nameStart, close - nameStart));
}

SceneFindings maya_parser(const std::string &path) {
    SceneLineReader reader(path);
    AttributeScanner scanner;
    std::vector<std::string> cameras;
    std::string line;
    while (reader.next(line)) {
        if (line.find("setAttr") != std::string::npos && namesAttributeOfInterest(line)) scanner.addLine(line);
        if (startsWith(line, "createNode")) maya_camera_check(cameras, line);
    }
    const auto settings = scanner.finish();
    auto value = [&](const char *name) -> std::optional<std::string> {
        auto it = settings.find(name);
        return it == settings.end() ? std::nullopt : it->second.value();
    };

    SceneFindings findings;
    findings["camera"] = cameras;
    std::optional<std::string> engine = value("ren");
    if (!engine) engine = value("currentRenderer");
    findings["rendereng"] = engine.value_or("Software");

    std::optional<std::string> hres = value("width");
    if (!hres) hres = value("w");
    std::optional<std::string> vres = value("height");
    if (!vres) vres = value("h");
    if (!hres || !vres) {
        if (auto res = value("res")) {
            std::vector<std::string> numbers;
            std::size_t from = 0;
            for (;;) {
                const std::size_t space = res->find(' ', from);
                std::string part = res->substr(from, space == std::string::npos ? std::string::npos : space - from);
                if (allDigits(part)) numbers.push_back(part);
                if (space == std::string::npos) break;
                from = space + 1;
            }
            if (numbers.size() == 2) {
                hres = numbers[0];
                vres = numbers[1];
            }
        }
    }
    if (hres) findings["hres"] = *hres;
    if (vres) findings["vres"] = *vres;

    if (auto endFrame = value("endFrame"); endFrame && allDigits(*endFrame)) findings["framelist"] = "1:" + *endFrame;
    return findings;
}

}  // namespace vantorell
