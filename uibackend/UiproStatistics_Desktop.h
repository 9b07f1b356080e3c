// Inert QML type kept for the screens that import it.
#pragma once
#include <QImage>
#include <QObject>

#include "uibackend_global.h"

class UIBACKEND_EXPORT UiproStatistics_Desktop : public QObject {
    Q_OBJECT
public:
    explicit UiproStatistics_Desktop(QObject* parent = nullptr);
    ~UiproStatistics_Desktop() override;
    void setLHImg(QImage img);
signals:
    void updateLH(int* r_LH, int* g_LH, int* b_LH);

private:
    QImage img_;
};
