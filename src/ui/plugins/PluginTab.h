#pragma once
// The "Plugins" tab: installs the agent's Cinema 4D plug-in into each
// Cinema4D version's plug-in folder, removes it, and lets the user choose
// those folders. Every look at the disk runs on a worker thread; a row is
// disabled, with a busy cursor, until its answer is back.
#include "jobs/PluginInstaller.h"
#include "ui/kit/KitParts.h"

#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QGridLayout;
class QLabel;

namespace vantorell {

class BoldLabel;
class LineEdit;
class PushButton;

// The widgets of one row.
struct PluginView {
    BoldLabel *name = nullptr;
    LineEdit *dest = nullptr;
    PushButton *setTarget = nullptr;
    PushButton *act = nullptr;
    bool installed = false;  // as last read from the disk
    bool busy = false;
};

class PluginTab : public QWidget {
    Q_OBJECT
public:
    explicit PluginTab(KitParts kit, QWidget *parent = nullptr);
    ~PluginTab() override;

    // Folder chooser; tests answer it instead of a user. Empty: nothing chosen.
    std::function<QString(QWidget *parent, const QString &caption, const QString &start)> chooseFolder;

    const std::vector<PluginModel> &plugin_models() const { return models_; }
    const std::vector<PluginView> &views() const { return views_; }
    // Whether the models have been read and no row waits for the disk.
    bool is_idle() const;
    // What the last install or removal that went through says, for a few seconds.
    QString confirmation() const;
    static constexpr int ConfirmationMs = 6000;

    // The act and "Set target folder" buttons of a row, as a click would.
    void act(int row);
    void set_target(int row);

signals:
    // A look at the disk ended (tests wait for it).
    void on_idle();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void modelsBuilt(std::vector<PluginModel> models, std::vector<bool> installed);
    void theme(int row);
    void retheme(int row);
    void setBusy(int row, bool busy);
    // Reads whether the row's plug-in is installed, then calls `then` with the answer.
    void checkInstalled(int row, std::function<void(bool)> then);
    void installDone(int row, InstallOutcome outcome, bool nowInstalled);
    void uninstallDone(int row, InstallOutcome outcome, bool nowInstalled);
    void showInFileBrowser(std::vector<std::pair<std::string, bool>> paths);
    template <typename R>
    void inBackground(std::function<R()> work, std::function<void(R)> done);

    const KitParts kit_;
    QGridLayout *grid_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *confirmLine_ = nullptr;
    QTimer confirmClear_;
    void confirm(const QString &text);
    QWidget *content_ = nullptr;
    std::vector<PluginModel> models_;
    std::vector<PluginView> views_;
    bool modelsReady_ = false;
    int running_ = 0;
};

}  // namespace vantorell
