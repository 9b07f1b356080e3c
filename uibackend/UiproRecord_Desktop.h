// Recordings on the USB disk: free space, the list of MP4 recordings with
// duration and picture size, and renaming one.
#pragma once
#include <QObject>
#include <QStringList>
#include <cstdint>

#include "uibackend_global.h"

class UIBACKEND_EXPORT UiproRecord_Desktop : public QObject {
    Q_OBJECT
public:
    explicit UiproRecord_Desktop(QObject* parent = nullptr);

    // First output line of cmd, without its line end, into dst. 0 or -1.
    int returned_value_from_popen_command(const char* cmd, char* dst, int size);
    // The disk query into the mount directory (resolved under the device root).
    int get_saved_dir_for_record();
    const char* mountDir() const { return mountDir_; }

    // Free space result from the file system's free bytes: -3 below the
    // reserve, else whole KiB minus the reserve.
    static double spaceAfterReserve(uint64_t freeBytes);
    // A new recording name: not empty, no "/", no control character, no
    // leading "." (so neither hidden nor outside the folder).
    static bool isSafeRecordName(const QString& name);

public slots:
    double check_is_usb_disk_ok_for_record();
    QStringList get_usb_record_files();
    QString rename_record_file(QString oldPath, QString newName);

private:
    char mountDir_[256] = {0};
};
