// QML type "UiProcType" of the watchdog: the settings of the INI file
// "<program folder>/config/Pilot_Config.ini", the numbered log, SubPilot by
// the HDMI output's state, and the watch loop that keeps the host
// "/usr/bin/Pilot" running.
#pragma once
#include <QJsonObject>
#include <QObject>
#include <QString>

class WatchLog;

class UiProc : public QObject {
    Q_OBJECT
public:
    explicit UiProc(QObject* parent = nullptr);
    // Same, with the settings under programDir instead of the program's folder.
    explicit UiProc(const QString& programDir, QObject* parent = nullptr);
    ~UiProc() override;

    Q_INVOKABLE void writeInitConfig(QJsonObject data);
    Q_INVOKABLE void readInitConfig();
    Q_INVOKABLE QJsonObject getIniData();
    Q_INVOKABLE void writeLog(QString text);
    Q_INVOKABLE bool connectReSubPilot(bool isRun = false);
    Q_INVOKABLE void watchPilot();

    // One pass of the process check: is the host running? Lines are the
    // processes' command lines; those without "Pilot", with "grep", with the
    // excluded name (when not empty) or with "WatchPilot" are dropped.
    static bool hostRunning(const QString& exclude);
    QString settingsPath() const { return m_iniPath; }

private:
    QJsonObject m_settings;
    QString m_iniPath;
    QString m_exclude;  // "/setting/watchExclude", read once at start
};

// The process-wide log under "/PilotLog/".
WatchLog& watchLog();
