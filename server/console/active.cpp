// The online users window.
#include "server/console/active.h"

#include "server/console/DrawnText.h"
#include "server/console/OnlineCommands.h"
#include "server/console/OnlineEntries.h"
#include "server/console/Twips.h"

#include <QFontMetrics>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>

namespace korvel::voice {

namespace {

// The size of an entry as it is drawn. The view measures its lines in the list's own font, but Chinese
// glyphs come from a taller fallback font: measured that way the last line of four is cut, and the
// connection index on it is what the operator needs.
QSize entrySize(const QString& text, const QFont& font) {
    const QFontMetrics fm(font);
    int height = 0;
    int width = 0;
    for (const QString& line : text.split(u'\n')) {
        height += drawnLineHeight(line, font);
        width = qMax(width, fm.horizontalAdvance(line));
    }
    // The view's margins around the text, and a little air between entries.
    const int margin = (fm.height() + 1) / 2;
    return QSize(width + 2 * margin, height + margin);
}

} // namespace

active::active(ConnectionTable& table, OnlineCommands& commands, QWidget* parent)
    : QMdiSubWindow(parent), m_table(table), m_commands(commands), m_list(new QListWidget(this)),
      m_timer(new QTimer(this)), m_popmenu(new QMenu(this)) {
    setObjectName(QStringLiteral("active"));
    setWindowTitle(QStringLiteral("在线名单"));
    setAttribute(Qt::WA_DeleteOnClose);

    m_list->setObjectName(QStringLiteral("List1"));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->viewport()->installEventFilter(this);
    setWidget(m_list);

    m_popmenu->setObjectName(QStringLiteral("popmenu"));
    m_kick = m_popmenu->addAction(QStringLiteral("踢 出"));
    m_close = m_popmenu->addAction(QStringLiteral("结 束"));
    m_msg = m_popmenu->addAction(QStringLiteral("消 息"));
    m_bc = m_popmenu->addAction(QStringLiteral("广 播"));
    m_closemic = m_popmenu->addAction(QStringLiteral("断 麦"));
    m_kick->setObjectName(QStringLiteral("popmenukick"));
    m_close->setObjectName(QStringLiteral("popmenuclose"));
    m_msg->setObjectName(QStringLiteral("popmenumsg"));
    m_bc->setObjectName(QStringLiteral("popmenubc"));
    m_closemic->setObjectName(QStringLiteral("popmenuclosemic"));
    connect(m_kick, &QAction::triggered, this, [this] { m_commands.popmenukick(focusedEntry()); });
    connect(m_close, &QAction::triggered, this, [this] { m_commands.popmenuclose(focusedEntry()); });
    connect(m_msg, &QAction::triggered, this, [this] { m_commands.popmenumsg(focusedEntry()); });
    connect(m_bc, &QAction::triggered, this, [this] { m_commands.popmenubc(); });
    connect(m_closemic, &QAction::triggered, this, [this] { m_commands.popmenuclosemic(focusedEntry()); });

    m_timer->setObjectName(QStringLiteral("Timer1"));
    m_timer->setInterval(5000);
    connect(m_timer, &QTimer::timeout, this, &active::refresh_list);
    m_timer->start();

    resize(twipsSize(4680, 3195));
    refresh_list();
}

void active::refresh_list() {
    m_list->clear();
    for (const OnlineEntry& entry : onlineEntries(m_table)) {
        auto* item = new QListWidgetItem(entry.text, m_list);
        item->setSizeHint(entrySize(entry.text, m_list->font()));
    }
    // A rebuilt list has no focused entry, whatever the view would pick by itself.
    m_list->setCurrentItem(nullptr);
}

std::optional<QString> active::focusedEntry() const {
    const QListWidgetItem* item = m_list->currentItem();
    if (!item) return std::nullopt;
    return item->text();
}

bool active::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_list->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            // The pointer's entry takes the focus first, so the command acts on what was clicked.
            if (QListWidgetItem* item = m_list->itemAt(mouse->position().toPoint()))
                m_list->setCurrentItem(item, QItemSelectionModel::NoUpdate);
            m_popmenu->popup(mouse->globalPosition().toPoint());
            return true;
        }
    }
    return QMdiSubWindow::eventFilter(watched, event);
}

} // namespace korvel::voice
