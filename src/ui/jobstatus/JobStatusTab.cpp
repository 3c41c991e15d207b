#include "ui/jobstatus/JobStatusTab.h"

namespace vantorell {

JobStatusTab::JobStatusTab(QWidget *parent) : PlaceholderPage("Job status", parent) {}

void JobStatusTab::tryToSelect(const std::set<std::string> &names) { lastSelection = names; }

void JobStatusTab::cleanUp() {}

void JobStatusTab::showEvent(QShowEvent *event) {
    ++shownCount;
    PlaceholderPage::showEvent(event);
}

void JobStatusTab::hideEvent(QHideEvent *event) {
    ++hiddenCount;
    PlaceholderPage::hideEvent(event);
}

}  // namespace vantorell
