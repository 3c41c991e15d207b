#include "ui/submit/JobSubmitTab.h"

namespace vantorell {

JobSubmitTab::JobSubmitTab(QWidget *parent) : PlaceholderPage("Job submission", parent) {}

void JobSubmitTab::reset_to_plugin_job(const PluginJob &job) { lastPluginJob = job; }

void JobSubmitTab::clean_up() {}

}  // namespace vantorell
