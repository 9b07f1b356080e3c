// QML type of the back end's main settings: the language, and the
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

    int combineTwoByte(uchar low, uchar high);

    // Set by the host before QML connects; null at load.
    static biz_CMDSWork* biz_cmdswork;

public slots:
    // 1: English, 0: Chinese; the translator is installed even when loading
    // fails. Other values do nothing.
    void setLanguage(int type);
};
