// Software upgrade: checks the USB disk's upgrade folder and starts the
// upgrade script.
#pragma once
#include <QObject>

#include "uibackend_global.h"

class UIBACKEND_EXPORT UiproVersion_Desktop : public QObject {
    Q_OBJECT
public:
    explicit UiproVersion_Desktop(QObject* parent = nullptr);
public slots:
    // Starts the script detached and quits: 0; -1 (no quit) when it cannot start.
    int start_upgrade_software();
    int check_is_usb_disk_ok_for_version();
};
