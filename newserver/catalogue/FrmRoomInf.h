// The room information window: the grid row that was clicked, one heading and value a line.
#pragma once

#include <QStringList>
#include <QVariantList>
#include <QWidget>

class QFormLayout;

namespace korvel::roomhost {

class FrmRoomInf : public QWidget {
    Q_OBJECT
public:
    explicit FrmRoomInf(QWidget* parent = nullptr);

    void showRoom(const QStringList& captions, const QVariantList& values);

    // The value shown beside a heading, empty when there is none.
    QString shownValue(const QString& caption) const;

private:
    QFormLayout* m_form;
};

} // namespace korvel::roomhost
