// The log window: the operation log, newest entry first; closing only hides it.
#pragma once

#include <QMdiSubWindow>
#include <deque>

class QPlainTextEdit;

namespace korvel::ui {
class Dialogs;
}

namespace korvel::voice {

class OperationLog;

class log_info : public QMdiSubWindow {
    Q_OBJECT
public:
    log_info(OperationLog& log, ui::Dialogs& dialogs, QWidget* parent = nullptr);

    QPlainTextEdit* db_log() const { return m_dbLog; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void addEntry(const QString& formattedEntry);

    ui::Dialogs& m_dialogs;
    QPlainTextEdit* m_dbLog;
    // Lines of each entry shown, newest first, so the oldest entry can be dropped from the bottom whole.
    std::deque<int> m_entryLines;
};

} // namespace korvel::voice
