// QML type carrying debug texts from the library to QML.
#pragma once
#include <QObject>

#include "uibackend_global.h"

class UIBACKEND_EXPORT UiprocPublic : public QObject {
    Q_OBJECT
public:
    UiprocPublic();
    ~UiprocPublic() override;
    void writeDebugToQml(QString text);
signals:
    void sendDebugToQml(QString debugStr);
};
