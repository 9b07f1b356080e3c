/*
 * Returns the panel's mode text unchanged, line end included, reading the file afresh on each
 * call.
 */
#include "UiProc.h"

#include <QFile>

#include "DevicePath.h"

UiProc::UiProc(QObject* parent) : QObject(parent) {}
UiProc::~UiProc() = default;

QString UiProc::getScreenSize() {
    QFile f(QString::fromStdString(device_path("/sys/class/drm/card0-DSI-1/mode")));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
    return QString::fromLocal8Bit(f.readAll());
}
