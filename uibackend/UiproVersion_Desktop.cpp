#include "UiproVersion_Desktop.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <cstdio>

#include "DevicePath.h"

UiproVersion_Desktop::UiproVersion_Desktop(QObject* parent) : QObject(parent) {}

int UiproVersion_Desktop::start_upgrade_software() {
    // A script that cannot start leaves the UI running: quitting would only
    // make the watchdog restart it with no upgrade done.
    if (!QProcess::startDetached(QString::fromStdString(device_path("/usr/bin" "/execupdate.sh")), {})) {
        printf("start upgrade script failed\n");
        fflush(stdout);
        return -1;
    }
    QCoreApplication::quit();
    return 0;
}

int UiproVersion_Desktop::check_is_usb_disk_ok_for_version() {
    if (access(device_path("/sys/bus/usb/devices/7-1/").c_str(), F_OK) != 0) {
        printf("usb disk not input\n");
        fflush(stdout);
        return -1;
    }
    struct statfs st;
    if (statfs(device_path("/media/usb0/orvex").c_str(), &st) != 0) {
        printf("statfs error\n");
        fflush(stdout);
        return -2;
    }
    return 0;
}
