// libFuzzer target over the settings file reader: the file as it lies on disk
// (edited by hand, cut short, written by an older agent) is parsed, every
// setting is read through its accessor, and a file the agent writes back must
// read again as the same values: the agent must never write a settings file
// that it cannot start from.
#include "SettingsFuzz.h"

#include "FuzzSupport.h"
#include "core/IniFile.h"
#include "core/IniSettings.h"

#include <cstdint>
#include <string>

using namespace vantorell;

namespace {

void readEverySetting(const IniSettings &s) {
    // Each accessor either reads or refuses a value it cannot coerce.
    auto guard = [](auto &&read) {
        try {
            (void)read();
        } catch (const SettingsValueError &) {
        }
    };
    guard([&] { return s.agentGuid(); });
    guard([&] { return s.hostName(); });
    guard([&] { return s.userName(); });
    guard([&] { return s.tosVersion(); });
    guard([&] { return s.jobDisplayChunk(); });
    guard([&] { return s.defaultOutputDir(); });
    guard([&] { return s.windowTab(); });
    guard([&] { return s.windowLocation(); });
    guard([&] { return s.windowMax(); });
    guard([&] { return s.jobLogsLocation(); });
    guard([&] { return s.jobLogsMax(); });
    guard([&] { return s.jobStatusFinishedTimeout(); });
    guard([&] { return s.uiDateFormat(); });
    guard([&] { return s.osNoteFeedback(); });
    guard([&] { return s.customBg(); });
    guard([&] { return s.nightModeIntensity(); });
    guard([&] { return s.socksProxyAddress(); });
    guard([&] { return s.socksProxyPort(); });
    guard([&] { return s.socksProxyUsername(); });
    guard([&] { return s.timeout(); });
    guard([&] { return s.all_guids(); });
    guard([&] { return s.job_summary_line_max(); });
    guard([&] { return s.output_subfolder(); });
    guard([&] { return s.run_offline(); });
    guard([&] { return s.game_data(); });
    guard([&] { return s.enable_relaxers(); });
    guard([&] { return s.last_job_folder(); });
    guard([&] { return s.last_render_app(); });
    guard([&] { return s.last_power(); });
    guard([&] { return s.last_email(); });
    guard([&] { return s.last_budget(); });
    guard([&] { return s.last_output_folder(); });
    guard([&] { return s.last_output_name(); });
    guard([&] { return s.last_output_format(); });
    guard([&] { return s.last_autopower(); });
    guard([&] { return s.last_download_flm(); });
    guard([&] { return s.last_render_order(); });
    guard([&] { return s.plugins(); });
    guard([&] { return s.allow_os_sleep_during_job_activity(); });
}

}  // namespace

int settingsfuzz::fuzzOne(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    // The parser and writer alone: what is written reads back, and writing
    // that again gives the same text.
    // A name that no quoting can write is refused when writing (IniWriteError),
    // never written in a form that reads back as something else.
    std::string written;
    try {
        written = IniFile::parse(text).serialize();
    } catch (const IniParseError &) {
        return 0;
    } catch (const IniWriteError &) {
        return 0;
    }
    std::string again;
    try {
        again = IniFile::parse(written).serialize();
    } catch (const IniParseError &e) {
        fuzzsupport::finding(std::string("the written file does not parse: ") + e.what() + "\n---\n" + written);
    }
    if (again != written) fuzzsupport::finding("writing the file twice differs:\n---\n" + written + "\n---\n" + again);

    // The settings as the agent opens them, and a change written back: files
    // on disk cost far more than parsing, so one input in eight (by its size)
    // takes this way.
    if (size % 8 != 0) return 0;
    const auto path = fuzzsupport::scratch() / "Vantorell Agent.ini";
    fuzzsupport::writeFile(path, text);
    IniSettings settings;
    try {
        settings.open(path.string());
    } catch (const IniParseError &) {
        fuzzsupport::finding("the settings refuse a file the parser reads");
    }
    readEverySetting(settings);
    const auto before = settings.getFromMainSection("lastjobfolder");
    try {
        settings.setInMainSection("AgentWindowLocation", IniValue(std::string("100,120,800,600")));
    } catch (const IniWriteError &) {
        fuzzsupport::finding("a file that writes in memory does not write to disk");
    }
    IniSettings reopened;
    try {
        reopened.open(path.string());
    } catch (const IniParseError &e) {
        fuzzsupport::finding(std::string("the settings file written back does not open: ") + e.what());
    }
    if (reopened.getFromMainSection("AgentWindowLocation") != settings.getFromMainSection("AgentWindowLocation") ||
        reopened.getFromMainSection("lastjobfolder") != before)
        fuzzsupport::finding("a value changed when the file was written back");
    readEverySetting(reopened);
    return 0;
}
