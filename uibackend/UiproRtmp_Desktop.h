// RTMP address import from "/rtmp.ini".
#pragma once
#include <QObject>
#include <QString>

#include "uibackend_global.h"

// Imports a stream address: the last long-enough line of the file, or an empty string without one.
class UIBACKEND_EXPORT UiproRtmp_Desktop : public QObject {
    Q_OBJECT
public:
    explicit UiproRtmp_Desktop(QObject* parent = nullptr);
public slots:
    QString read_rtmp_url_from_u_file();
};
