// The room list window.
#include "server/console/room_setup.h"

#include "server/console/RoomList.h"
#include "server/console/Twips.h"
#include "server/console/room_info.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMdiArea>
#include <QMouseEvent>
#include <QTableView>

namespace korvel::voice {

room_setup::room_setup(ManagementDatabase& db, ui::Dialogs& dialogs, QWidget* parent)
    : QMdiSubWindow(parent), m_db(db), m_dialogs(dialogs), m_list(new RoomList(db, this)),
      m_grid(new QTableView(this)) {
    setObjectName(QStringLiteral("room_setup"));
    setWindowTitle(QStringLiteral("房间设置"));
    setAttribute(Qt::WA_DeleteOnClose);

    m_grid->setObjectName(QStringLiteral("room_gd"));
    m_grid->setModel(m_list);
    // Rows change only through the details window, which checks what is typed.
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->horizontalHeader()->setStretchLastSection(true);
    // Anywhere in the grid, also below the last row: an empty room table must still lead to "添 加".
    m_grid->viewport()->installEventFilter(this);
    setWidget(m_grid);

    connect(m_grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { m_list->setCurrentRow(current.row()); });
    connect(m_list, &RoomList::currentRowChanged, this, &room_setup::showCurrentRow);

    resize(twipsSize(7710, 5220));
    m_list->refresh();
}

void room_setup::showCurrentRow(int row) {
    const QModelIndex current = m_grid->selectionModel()->currentIndex();
    if (row < 0 || current.row() == row) return;
    m_grid->selectionModel()->setCurrentIndex(m_list->index(row, qMax(0, current.column())),
                                              QItemSelectionModel::ClearAndSelect |
                                                  QItemSelectionModel::Rows);
}

room_info* room_setup::details() const {
    return m_details;
}

room_info* room_setup::showDetails() {
    QMdiArea* area = mdiArea();
    // A window of fixed size is never maximized, even when the window it opens over is.
    const bool keep = area && area->testOption(QMdiArea::DontMaximizeSubWindowOnActivation);
    if (area) area->setOption(QMdiArea::DontMaximizeSubWindowOnActivation, true);
    if (!m_details) {
        m_details = new room_info(*m_list, m_db, m_dialogs);
        if (area) area->addSubWindow(m_details);
        // When the details close (after "保 存" too) the area would bring up whichever window it activated
        // before, often the log maximized over everything: the operator goes on with this room list.
        connect(m_details, &QObject::destroyed, this, [this] {
            if (QMdiArea* a = mdiArea(); a && isVisible()) {
                a->setActiveSubWindow(this);
                raise();
            }
        });
        m_details->showNormal();
    }
    m_details->raise();
    if (area) {
        area->setActiveSubWindow(m_details);
        area->setOption(QMdiArea::DontMaximizeSubWindowOnActivation, keep);
    }
    return m_details;
}

bool room_setup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_grid->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        const QModelIndex at = m_grid->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (at.isValid()) m_list->setCurrentRow(at.row());
        showDetails();
        return true;
    }
    return QMdiSubWindow::eventFilter(watched, event);
}

void room_setup::closeEvent(QCloseEvent* event) {
    if (m_details) m_details->close();
    QMdiSubWindow::closeEvent(event);
}

} // namespace korvel::voice
