#pragma once
// The job status page. Not built yet: the window's calls land on no-ops here.
#include "jobs/PluginJob.h"
#include "ui/kit/PlaceholderPage.h"

#include <set>
#include <string>

namespace vantorell {

class JobStatusTab : public PlaceholderPage {
    Q_OBJECT
public:
    explicit JobStatusTab(QWidget *parent = nullptr);

    // Selects the named jobs once the table exists; remembered for now.
    void tryToSelect(const std::set<std::string> &names);
    void cleanUp();

    std::set<std::string> lastSelection;  // what the window last asked to select
    int shownCount = 0;                   // show events the page has had
    int hiddenCount = 0;

signals:
    // The user asked to submit a plug-in job again.
    void on_resubmit_selected(const vantorell::PluginJob &job);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
};

}  // namespace vantorell
