/*
 * Keeps the program at /usr/bin/Pilot running and manages the settings in Pilot_Config.ini. The
 * constructor fills in defaults and loads just the log switch and the watch exclusion;
 * readInitConfig brings in the other stored values, and getIniData returns the result. A detached
 * thread looks through /proc every second and starts the host when no matching process is found.
 * SubPilot is handled apart from that, started or stopped by the HDMI connector's state whenever
 * connectReSubPilot is called.
 */
#include "UiProc.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <chrono>
#include <thread>

#include "DevicePath.h"
#include "WatchLog.h"

namespace {
struct Key {
    const char* name;
    // Chooses between text and integer conversion, both when writing and when reading.
    bool isText;
};
// The order in which settings are written and read.
const Key kKeys[] = {
    {"inputType", false}, {"HDMIVideoFormat", true}, {"UVC1VideoFormat", true},
    {"UVC2VideoFormat", true}, {"rotation", false}, {"rtmpAddr", true},
    {"rtmpSwitch", false}, {"rtmpMode", false}, {"rtmpResolution", false},
    {"rtmpBit", false}, {"language", false}, {"fans", false},
    {"fansControl", false}, {"openLog", false},
};

QString dev(const char* p) { return QString::fromStdString(device_path(p)); }
}  // namespace

WatchLog& watchLog() {
    // Lives to the end of the process: the watch thread never ends.
    static WatchLog* log = new WatchLog(dev("/PilotLog/"));
    return *log;
}

UiProc::UiProc(QObject* parent) : UiProc(QCoreApplication::applicationDirPath(), parent) {}

UiProc::UiProc(const QString& programDir, QObject* parent)
    : QObject(parent), m_iniPath(programDir + QStringLiteral("/config/Pilot_Config.ini")) {
    // These values stay in force for keys that the file lacks. A new setting needs an entry here
    // and in kKeys, or it is neither stored nor read.
    m_settings = QJsonObject{
        {"inputType", -1},   {"HDMIVideoFormat", ""}, {"UVC1VideoFormat", ""},
        {"UVC2VideoFormat", ""}, {"rotation", 0},     {"rtmpAddr", ""},
        {"rtmpSwitch", 1},   {"rtmpMode", 0},         {"rtmpResolution", 0},
        {"rtmpBit", 8000},   {"language", 0},         {"fansControl", 0},
        {"fans", 50},        {"openLog", 0},
    };
    QSettings ini(m_iniPath, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    if (ini.contains(QStringLiteral("/setting/openLog")))
        m_settings["openLog"] = ini.value(QStringLiteral("/setting/openLog")).toInt();
    // Absent: the second UI program; empty: exclude nothing.
    m_exclude = ini.value(QStringLiteral("/setting/watchExclude"), QStringLiteral("SubPilot")).toString();
}

UiProc::~UiProc() = default;

// Writes only the keys present in data and leaves m_settings alone, so getIniData shows the new
// values only after readInitConfig. A number passed as JSON text is stored as 0, because
// QJsonValue::toInt does not convert strings.
void UiProc::writeInitConfig(QJsonObject data) {
    QSettings ini(m_iniPath, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    for (const Key& k : kKeys) {
        if (!data.contains(k.name)) continue;
        const QString key = QStringLiteral("/setting/") + k.name;
        if (k.isText)
            ini.setValue(key, data.value(k.name).toString());
        else
            ini.setValue(key, data.value(k.name).toInt());
    }
}

void UiProc::readInitConfig() {
    QSettings ini(m_iniPath, QSettings::IniFormat);
    ini.setIniCodec("UTF-8");
    for (const Key& k : kKeys) {
        const QString key = QStringLiteral("/setting/") + k.name;
        if (!ini.contains(key)) continue;
        if (k.isText)
            m_settings[k.name] = ini.value(key).toString();
        else
            m_settings[k.name] = ini.value(key).toInt();
    }
}

QJsonObject UiProc::getIniData() { return m_settings; }

void UiProc::writeLog(QString text) { watchLog().write(text); }

bool UiProc::connectReSubPilot(bool isRun) {
    QFile status(dev("/sys/class/drm/card0-HDMI-A-1/status"));
    QString state;
    if (status.open(QIODevice::ReadOnly)) state = QString::fromLatin1(status.readAll());
    // The kernel's text ends in a newline, so it belongs to the comparison. If the file cannot be
    // opened, state stays empty and counts as not connected.
    if (state == QLatin1String("connected\n")) {
        if (!isRun) {
            QProcess::startDetached(dev("/usr/bin/SubPilot"), {QStringLiteral("watch")});
            writeLog(QStringLiteral("/usr/bin/SubPilot restart"));
        }
    } else if (isRun) {
        QProcess kill;
        kill.start(QStringLiteral("killall"), {QStringLiteral("SubPilot")});
        // Blocks the caller for up to 30 seconds. Without the wait, the QProcess going out of
        // scope would kill killall before it had done its work.
        kill.waitForFinished(30000);
        writeLog(QStringLiteral("/usr/bin/SubPilot kill"));
    }
    return true;
}

bool UiProc::hostRunning(const QString& exclude) {
    const QString host = dev("/usr/bin/Pilot");
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric) continue;
        QFile f(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        // A process may end between the directory listing and this open; it is then simply passed
        // over.
        if (!f.open(QIODevice::ReadOnly)) continue;
        QByteArray raw = f.readAll();
        // The kernel separates arguments with NUL bytes; with spaces instead, the whole command
        // line can be searched as one text.
        raw.replace('\0', ' ');
        const QString line = QString::fromLocal8Bit(raw);
        // The isEmpty test is needed because every text contains the empty string: without it, an
        // empty exclusion would skip every process.
        if (!line.contains(QLatin1String("Pilot")) || line.contains(QLatin1String("grep")) ||
            (!exclude.isEmpty() && line.contains(exclude)) || line.contains(QLatin1String("WatchPilot")))
            continue;
        if (line.contains(host)) return true;
    }
    return false;
}

void UiProc::watchPilot() {
    // Copied because the detached thread can outlive this object, so it must not touch members.
    // Each call starts another endless loop, so one call is enough.
    const QString exclude = m_exclude;
    std::thread([exclude] {
        const QString host = dev("/usr/bin/Pilot");
        for (;;) {
            if (!hostRunning(exclude)) {
                QProcess::startDetached(host, {QStringLiteral("watch")});
                watchLog().write(QStringLiteral("/usr/bin/Pilot restart"));
                qDebug() << "---isPilotRun=" << "false";
            }
            // The pause also limits restarts to about one per second when the host exits straight
            // after starting.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }).detach();
}
