#pragma once
// The job submission page. Not built yet: the window's calls land on no-ops here.
#include "jobs/PluginJob.h"
#include "ui/kit/PlaceholderPage.h"

#include <optional>
#include <set>
#include <string>

namespace vantorell {

class JobSubmitTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit JobSubmitTab(QWidget *parent = nullptr);

    // Fills the form from a plug-in's job once the form exists; remembered for now.
    void reset_to_plugin_job(const PluginJob &job);
    void clean_up();

    std::optional<PluginJob> lastPluginJob;

signals:
    // A submission finished; the names of the new jobs.
    void onSubmitDone(const std::set<std::string> &names);
};

}  // namespace vantorell
