#include "ui/jobstatus/ChangeBudgetDialog.h"

#include "jobs/JobBuilder.h"

#include "common/Vantorell.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Kit.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace vantorell {

namespace {

void box(KitParts kit, const QString &title, const QString &text, QMessageBox::Icon icon, bool rich = false) {
    auto b = makeMessageBox(title, text, icon, QMessageBox::Ok, QMessageBox::Ok, rich);
    showKitBox(kit, *b);
}

}  // namespace

ChangeBudgetDialog::ChangeBudgetDialog(QWidget *parent, const Job &job, TractorInterface &farm, KitParts kit)
    : QDialog(parent), name_(job.jobname().value_or("")), farm_(farm), kit_(kit) {
    setWindowTitle("Vantorell");
    setWindowModality(Qt::ApplicationModal);
    sequential_ = job.renderorder().value_or("") == "sequential";
    std::optional<double> current;
    if (const auto b = job.budget()) {
        if (b->is_number())
            current = b->get<double>();
        else if (b->is_string() && !b->get<std::string>().empty())
            try {
                current = std::stod(b->get<std::string>());
            } catch (...) {
            }
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    label_ = new QLabel(QString("Enter a whole US dollar value to set the maximum cost.%1")
                            .arg(current ? " Leave blank to remove the upper limit." : ""));
    label_->setWordWrap(true);
    layout->addWidget(label_);
    // No keystroke filter: one that drops the point would turn 5.5 into 55.
    budget_ = new QLineEdit;
    budget_->setPlaceholderText("no upper limit");
    layout->addWidget(budget_);
    problem_ = new QLabel;
    problem_->setObjectName("budgetProblem");
    problem_->setWordWrap(true);
    problem_->setStyleSheet("color: #ffb347;");
    layout->addWidget(problem_);
    autoPower_ = new QCheckBox("Auto-power");
    autoPower_->setToolTip(sequential_ ? "Only available for randomly ordered frame rendering"
                                       : "Check to render as fast as possible while staying under budget");
    remembered_ = job.autopower().value_or(0) != 0;
    autoPower_->setChecked(remembered_);
    layout->addWidget(autoPower_);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton("Cancel");
    ok_ = new QPushButton("OK");
    ok_->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok_);
    layout->addLayout(buttons);
    if (current) {
        budget_->setText(QString::number(std::llround(*current)));
        budget_->selectAll();
    }
    budgetEdited(budget_->text());
    connect(budget_, &QLineEdit::textChanged, this, [this](const QString &t) { underGuard([&] { budgetEdited(t); }); });
    connect(autoPower_, &QCheckBox::clicked, this, [this](bool on) { remembered_ = on; });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok_, &QPushButton::clicked, this, [this] { underGuard([&] { submit(); }); });
    setFixedSize(sizeHint().expandedTo(QSize(380, 0)));
}

// Override cursors stack, so the one pushed by submit would outlive the dialog and stay on the
// whole application.
ChangeBudgetDialog::~ChangeBudgetDialog() {
    // An answer still on its way will not come here.
    if (busy_) QApplication::restoreOverrideCursor();
}

void ChangeBudgetDialog::budgetEdited(const QString &text) {
    // What is wrong is said as it is typed; OK waits for a budget the farm takes.
    const auto problem = budgetEntryProblem(text.toStdString());
    problem_->setText(problem ? QString::fromStdString(*problem) : QString());
    problem_->setVisible(problem.has_value());
    ok_->setEnabled(!problem);
    ok_->setToolTip(problem ? QString::fromStdString(*problem) : QString());
    // Without a budget there is nothing for auto-power to stay under. remembered_ is left alone:
    // with auto-power on, clearing "50" unchecks the box and typing "60" checks it again, unless
    // the job is sequential.
    if (text.trimmed().isEmpty()) {
        autoPower_->setChecked(false);
        autoPower_->setEnabled(false);
    } else {
        autoPower_->setEnabled(!sequential_);
        autoPower_->setChecked(!sequential_ && remembered_);
    }
}

void ChangeBudgetDialog::submit() {
    if (busy_) return;
    const QString text = budget_->text().trimmed();
    if (const auto problem = budgetEntryProblem(text.toStdString()))
        return box(kit_, "Vantorell", QString::fromStdString(*problem), QMessageBox::Warning);
    const std::string budget = text.toStdString();
    const bool autopower = autoPower_->isChecked();
    const std::string flag = autopower ? "True" : "False";
    logf("Attempting to change job {} to a budget of {} and an autopower of {}", name_, budget, flag);
    busy_ = true;
    ok_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    farm_.send(request::ChangeBudget{name_, budget, autopower}, this, [this, budget, flag](FarmResult<Done> answer) {
        QApplication::restoreOverrideCursor();
        busy_ = false;
        ok_->setEnabled(true);
        if (answer) {
            logf("Succeeded changing job budget for {} to {}/{}", name_, budget, flag);
            accept();
        } else if (answer.error().kind == FarmError::Kind::Refused && answer.error().why == BudgetTooLate) {
            logf("Failed to change job budget for {} to {}/{} because it has exceeded that amount", name_, budget,
                 flag);
            box(kit_, "Vantorell",
                "The job cost has already exceeded that amount.<p>You may only change the budget to an amount "
                "greater than the current job cost.",
                QMessageBox::Critical, true);
        } else {
            logf("Failed to change job budget for {} to {}/{}: {}", name_, budget, flag, answer.error().why);
            box(kit_, "Vantorell",
                "Budget could not be changed.<p>The farm did not answer in time: check the "
                "connection and try again.",
                QMessageBox::Critical, true);
        }
    });
}

}  // namespace vantorell
