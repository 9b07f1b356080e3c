// QML type "UiProcType" of the background picture program: the panel's DRM
// display mode text.
#pragma once
#include <QObject>
#include <QString>

class UiProc : public QObject {
    Q_OBJECT
public:
    explicit UiProc(QObject* parent = nullptr);
    ~UiProc() override;

    // Whole text of "/sys/class/drm/card0-DSI-1/mode" ("1152x1920\n" on a
    // 1920x1152 panel), or "" when it cannot be read.
    Q_INVOKABLE QString getScreenSize();
};
