// The room setup window: the catalogue tree TV on the left, the room grid RoomList on the right.
#include "newserver/catalogue/FrmRoom.h"

#include "newserver/catalogue/FrmRoomInf.h"
#include "newserver/catalogue/RoomGridModel.h"
#include "newserver/catalogue/RoomSetup.h"
#include "newserver/catalogue/WindowPlacement.h"

#include <QCloseEvent>
#include <QHash>
#include <QHeaderView>
#include <QTableView>
#include <QTreeWidget>

namespace korvel::roomhost {

FrmRoom::FrmRoom(const db::Connection& catalogue, ui::Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint),
      TV(new QTreeWidget(this)), RoomList(new QTableView(this)), m_boxes(dialogs, this),
      m_setup(std::make_unique<RoomSetup>(catalogue, m_boxes)) {
    setObjectName(QStringLiteral("FrmRoom"));
    setWindowTitle(QStringLiteral("Korvel网络语音聊天系统-房间设置"));
    // 578 x 359 is the outer size; the client area holds the tree and the grid side by side, 329 high.
    setFixedSize(573, 329);

    TV->setObjectName(QStringLiteral("TV"));
    TV->setGeometry(0, 0, 137, 329);
    TV->setHeaderHidden(true);
    TV->setColumnCount(1);

    RoomList->setObjectName(QStringLiteral("RoomList"));
    RoomList->setGeometry(140, 0, 433, 329);
    RoomList->setModel(&m_setup->grid());
    RoomList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    RoomList->setSelectionBehavior(QAbstractItemView::SelectRows);
    RoomList->verticalHeader()->setDefaultSectionSize(20);

    connect(TV, &QTreeWidget::currentItemChanged, this, &FrmRoom::nodeChosen);
    connect(TV, &QTreeWidget::itemClicked, this, &FrmRoom::nodeClicked);
    connect(RoomList, &QTableView::clicked, this, &FrmRoom::gridClicked);
    TV->viewport()->installEventFilter(this);

    centreOnScreen(this);
}

FrmRoom::~FrmRoom() = default;

void FrmRoom::open() {
    const bool rebuilt = m_setup->load();
    if (rebuilt) fillTree();
    // The grid shows all rooms again, so the tree points at the root.
    m_filling = true;
    TV->setCurrentItem(TV->topLevelItem(0));
    m_filling = false;
    show();
    raise();
    activateWindow();
}

void FrmRoom::fillTree() {
    m_filling = true;
    m_currentAtPress = nullptr;
    TV->clear();
    QHash<QString, QTreeWidgetItem*> byKey;
    for (const CatalogueNode& node : m_setup->treeNodes()) {
        QTreeWidgetItem* parent = byKey.value(node.parentKey);
        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(TV);
        item->setText(0, node.text);
        item->setData(0, KeyRole, node.key);
        byKey.insert(node.key, item);
    }
    if (TV->topLevelItem(0)) TV->topLevelItem(0)->setExpanded(true);
    m_filling = false;
}

void FrmRoom::nodeChosen(QTreeWidgetItem* item) {
    if (m_filling || !item) return;
    m_setup->choose(item->data(0, KeyRole).toString());
}

void FrmRoom::nodeClicked(QTreeWidgetItem* item) {
    // A click on the node already chosen refreshes the grid; a click that moves the choice was handled
    // by nodeChosen already.
    if (item && item == m_currentAtPress) m_setup->choose(item->data(0, KeyRole).toString());
    m_currentAtPress = nullptr;
}

bool FrmRoom::eventFilter(QObject* watched, QEvent* event) {
    if (watched == TV->viewport() && event->type() == QEvent::MouseButtonPress)
        m_currentAtPress = TV->currentItem();
    return QWidget::eventFilter(watched, event);
}

void FrmRoom::gridClicked(const QModelIndex& index) {
    if (!index.isValid()) return;
    RoomGridModel& grid = m_setup->grid();
    QStringList captions;
    for (int c = 0; c < grid.columnCount(); ++c)
        captions.append(grid.headerData(c, Qt::Horizontal).toString());
    if (!m_roomInf) m_roomInf = std::make_unique<FrmRoomInf>();
    m_roomInf->showRoom(captions, grid.rowValues(index.row()));
}

void FrmRoom::closeEvent(QCloseEvent* event) {
    m_setup->close();
    // The console is shown before this window goes, so the program never finds itself without a window.
    emit closed();
    event->accept();
}

} // namespace korvel::roomhost
