#include "ui/login/GuidSwitchPopup.h"

#include "common/Vantorell.h"
#include "core/AgentState.h"
#include "tractor/TractorInterface.h"
#include "ui/login/AllGuids.h"
#include "ui/kit/DialogBackground.h"
#include "ui/kit/Kit.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace vantorell {

namespace {

constexpr int Margin = 30;

bool hasEmptyRow(const AllGuidsList &guids) {
    const auto &e = guids.entries;
    return std::any_of(e.begin(), e.end(), [](const GuidData &d) { return d.guid.isEmpty(); });
}

}  // namespace

GuidSwitchPopup::GuidSwitchPopup(TractorInterface &farm, AllGuidsList &guids, KitParts kit, QWidget *parent)
    : QDialog(parent), farm_(farm), guids_(guids), kit_(kit) {
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle("Vantorell ID Switcher");
    setWindowIcon(kit_.images.iconOnline);
    setFixedWidth(640);

    auto &entries = guids_.entries;
    if (entries.size() > size_t(AllGuidsList::MaxGuidCount)) entries.resize(AllGuidsList::MaxGuidCount);
    while (entries.size() < size_t(AllGuidsList::MaxGuidCount)) entries.push_back({});

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Margin, Margin, Margin, Margin);
    layout->setSpacing(12);

    auto *grid = new QGridLayout;
    grid->addWidget(new BoldLabel("ID"), 0, 0, Qt::AlignRight);
    grid->addWidget(new BoldLabel("Name"), 0, 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        Row row;
        row.guid = new Label;
        row.guid->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row.name = new LineEdit(kit_.animator);
        row.name->setMaxLength(AllGuidsList::MaxNameLength);
        row.restartAs = new PushButton(kit_.animator, "Restart as");
        row.remove = new PushButton(kit_.animator, "Remove");
        const int r = int(i) + 1;
        grid->addWidget(row.guid, r, 0);
        grid->addWidget(row.name, r, 1);
        grid->addWidget(row.restartAs, r, 2);
        grid->addWidget(row.remove, r, 3);
        connect(row.restartAs, &QPushButton::clicked, this, [this, i] { underGuard([&] { restartAs(i); }); });
        connect(row.remove, &QPushButton::clicked, this, [this, i] { underGuard([&] { remove(i); }); });
        rows.push_back(row);
        rows.back().name->setText(entries[i].name);
        showRow(i);
    }
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    auto *entry = new QHBoxLayout;
    guidEdit = new LineEdit(kit_.animator);
    guidEdit->setValidator(digitValidator(1, 25, guidEdit));
    guidEdit->setPlaceholderText("Please enter a valid agent ID (a 20+ digit number)");
    checkButton = new PushButton(kit_.animator, "Check ID");
    entry->addWidget(guidEdit, 1);
    entry->addWidget(checkButton);
    layout->addLayout(entry);
    connect(checkButton, &QPushButton::clicked, this, [this] { underGuard([this] { checkId(); }); });

    status = new Label;
    status->setStyleSheet("color: red;");
    status->hide();
    layout->addWidget(status);

    closeButton = new PushButton(kit_.animator, "Close");
    layout->addWidget(closeButton, 0, Qt::AlignRight);
    connect(closeButton, &QPushButton::clicked, this, [this] { underGuard([this] { accept(); }); });

    updateEntryControls();
    if (guidEdit->isEnabled())
        guidEdit->setFocus();
    else
        closeButton->setFocus();
}

void GuidSwitchPopup::paintEvent(QPaintEvent *) { paintDialogBackground(this, kit_.images.pixmapBg, Margin); }

void GuidSwitchPopup::showRow(size_t i) {
    const GuidData &d = guids_.entries[i];
    Row &row = rows[i];
    row.guid->setText(d.guid);
    row.name->setEnabled(!d.guid.isEmpty());
    const bool other = !d.guid.isEmpty() && d.guid != guids_.current();
    row.restartAs->setVisible(other);
    row.remove->setVisible(other);
}

void GuidSwitchPopup::updateEntryControls() {
    const bool room = hasEmptyRow(guids_);
    guidEdit->setEnabled(room);
    checkButton->setEnabled(room && !checking_);
}

void GuidSwitchPopup::showStatus(const QString &text) {
    status->setText(text);
    status->show();
}

void GuidSwitchPopup::checkId() {
    if (checking_) return;
    status->hide();
    const QString id = guidEdit->text();
    if (id.isEmpty()) return showStatus("That ID is invalid");
    auto &entries = guids_.entries;
    if (std::any_of(entries.begin(), entries.end(), [&](const GuidData &d) { return d.guid == id; }))
        return showStatus("That ID is already saved");

    checking_ = true;
    checkButton->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    farm_.send(request::AccountsStatuses{{id.toStdString()}}, this,
               [this, id](FarmResult<request::AccountsStatuses::Reply> statuses) {
                   QApplication::restoreOverrideCursor();
                   checking_ = false;
                   updateEntryControls();
                   takeStatus(id, statuses ? *statuses : request::AccountsStatuses::Reply{});
               });
}

GuidSwitchPopup::~GuidSwitchPopup() {
    // Closed before the answer came: the cursor set in checkId is still on Qt's stack and would
    // stay over the whole application.
    if (checking_) QApplication::restoreOverrideCursor();
}

void GuidSwitchPopup::takeStatus(const QString &id, const std::map<std::string, AccountStatusValue> &statuses) {
    auto &entries = guids_.entries;
    const auto found = statuses.find(id.toStdString());
    if (found == statuses.end()) return showStatus("Could not contact farm");
    if (found->second == AccountStatusValue(AccountStatus::Invalid)) return showStatus("That ID is invalid");
    if (std::any_of(entries.begin(), entries.end(), [&](const GuidData &d) { return d.guid == id; }))
        return showStatus("That ID is already saved");

    const auto empty = std::find_if(entries.begin(), entries.end(), [](const GuidData &d) { return d.guid.isEmpty(); });
    if (empty == entries.end()) return;  // every row was taken while the farm was asked
    empty->guid = id;
    showRow(size_t(empty - entries.begin()));
    save();
    guidEdit->clear();
    updateEntryControls();
}

void GuidSwitchPopup::restartAs(size_t i) {
    restart_guid = guids_.entries.at(i).guid;
    save();
    accept();
}

void GuidSwitchPopup::remove(size_t i) {
    GuidData &d = guids_.entries.at(i);
    d = {};
    rows[i].name->clear();
    showRow(i);
    updateEntryControls();
    save();
}

void GuidSwitchPopup::save() {
    auto &entries = guids_.entries;
    for (size_t i = 0; i < rows.size() && i < entries.size(); ++i) {
        QString name = rows[i].name->text();
        name.remove('\n').remove('\r');
        entries[i].name = name;
    }
    guids_.save();
}

// accept and reject both end here, so edited names are saved whether the dialog is confirmed or
// dismissed.
void GuidSwitchPopup::done(int result) {
    underGuard([this] { save(); });
    QDialog::done(result);
}

}  // namespace vantorell
