// The log window.
#include "server/windows/log_info.h"

#include "platform/dialogs/Dialogs.h"
#include "server/OperationLog.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace korvel::voice {

namespace {
// Entries end in CR LF; the text box wants plain line feeds.
QString forDisplay(QString text) {
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}
} // namespace

log_info::log_info(OperationLog& log, ui::Dialogs& dialogs, QWidget* parent)
    : QMdiSubWindow(parent), m_dialogs(dialogs), m_dbLog(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("log_info"));
    setWindowTitle(QStringLiteral("LOG"));
    setWindowFlags(Qt::SubWindow | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // The window lives until the program ends; a close only hides it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    m_dbLog->setObjectName(QStringLiteral("db_log"));
    m_dbLog->setReadOnly(true);
    m_dbLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_dbLog->setPlainText(forDisplay(log.text()));
    for (int n = 0; n < log.keptCount(); ++n)
        m_entryLines.push_back(int(forDisplay(log.entry(n)).count(u'\n')));
    setWidget(m_dbLog);
    resize(520, 399);
    connect(&log, &OperationLog::entryAdded, this, &log_info::addEntry);
}

void log_info::addEntry(const QString& formattedEntry) {
    const QString text = forDisplay(formattedEntry);
    QTextCursor cursor(m_dbLog->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(text);
    m_entryLines.push_front(int(text.count(u'\n')));
    // The same number of entries as the log holds: a window open for months stays small.
    while (m_entryLines.size() > size_t(kLogKeptEntries)) {
        const int lines = m_entryLines.back();
        m_entryLines.pop_back();
        QTextCursor last(m_dbLog->document());
        last.movePosition(QTextCursor::End);
        // The text ends with the last entry's line feed: its lines are the blocks above the empty one.
        last.movePosition(QTextCursor::PreviousBlock, QTextCursor::KeepAnchor, lines);
        last.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        last.removeSelectedText();
    }
}

void log_info::closeEvent(QCloseEvent* event) {
    event->ignore();
    const ui::Answer answer =
        m_dialogs.messageBoxFor(this, QStringLiteral("确实关闭日志文件吗？"), QStringLiteral("提示"),
                                ui::Buttons::OkCancel, ui::Icon::Question);
    if (answer == ui::Answer::Ok) hide();
}

} // namespace korvel::voice
