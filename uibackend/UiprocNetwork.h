// Network settings QML type (placeholder until the network settings land).
#pragma once
#include <QObject>

#include "uibackend_global.h"

class UIBACKEND_EXPORT UiprocNetwork : public QObject {
    Q_OBJECT
public:
    UiprocNetwork();
};
