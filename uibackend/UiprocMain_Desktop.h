// QML type of the back end's main settings. For now it holds the
// class-wide pointer to the host's command-queue worker, through which
// UiprocVideo_Desktop connects to device replies.
#pragma once
#include <QObject>

#include "uibackend_global.h"

class biz_CMDSWork;

class UIBACKEND_EXPORT UiprocMain_Desktop : public QObject {
    Q_OBJECT
public:
    explicit UiprocMain_Desktop(QObject* parent = nullptr);
    ~UiprocMain_Desktop() override;

    // Set by the host before QML connects; null at load.
    static biz_CMDSWork* biz_cmdswork;
};
