// The watchdog's UiProc in-process: settings file, SubPilot control and log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <cstdlib>

#include "EngineProcess.h"
#include "UiProc.h"
#include "WatchLog.h"

using testsupport::TempDir;

namespace {
// The device root is read once per process: set it before anything asks.
TempDir& root() {
    // The initialiser runs once, so every call gives the same folder. The object is not deleted,
    // so it stays valid for the process-wide log until the process ends.
    static TempDir* d = [] {
        auto* t = new TempDir;
        setenv("DEVICE_ROOT", t->path().c_str(), 1);
        return t;
    }();
    return *d;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

QStringList fileLines(const QString& path) {
    // A file that doesn't exist yet gives an empty list, so lines can be counted before the first
    // write. Empty parts are skipped because the final line feed would otherwise add one.
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

QStringList logFiles(const QString& dir) {
    QStringList l = QDir(dir).entryList({"*.WatchPilotLOG"}, QDir::Files);
    l.sort();
    return l;
}
}  // namespace

TEST(WatchUiProc, SettingsFile) {
    root();
    TempDir prog;
    prog.mkdirs("config");
    UiProc p(Q(prog.path()));
    const QJsonObject defaults = p.getIniData();
    EXPECT_EQ(defaults.size(), 14);
    EXPECT_EQ(defaults["inputType"].toInt(), -1);
    EXPECT_EQ(defaults["rtmpSwitch"].toInt(), 1);
    EXPECT_EQ(defaults["rtmpBit"].toInt(), 8000);
    EXPECT_EQ(defaults["fans"].toInt(), 50);
    EXPECT_EQ(defaults["HDMIVideoFormat"].toString(), "");

    // A file without the group keeps every default.
    prog.writeFile("config/Pilot_Config.ini", "[other]\nrtmpBit=1\n");
    p.readInitConfig();
    EXPECT_EQ(p.getIniData(), defaults);

    prog.writeFile("config/Pilot_Config.ini", "[setting]\nlanguage=1\nrtmpAddr=rtmp://a/b\n");
    p.writeInitConfig(QJsonObject{{"rtmpBit", 6000}});
    QSettings ini(p.settingsPath(), QSettings::IniFormat);
    // The write merges: the file's two keys stay, the one passed is added, and the defaults of the
    // others are not written out.
    EXPECT_EQ(ini.allKeys().size(), 3);
    EXPECT_EQ(ini.value("/setting/rtmpBit").toInt(), 6000);
    EXPECT_EQ(ini.value("/setting/language").toInt(), 1);
    EXPECT_EQ(ini.value("/setting/rtmpAddr").toString(), "rtmp://a/b");
    p.readInitConfig();
    EXPECT_EQ(p.getIniData()["rtmpBit"].toInt(), 6000);
    EXPECT_EQ(p.getIniData()["rtmpAddr"].toString(), "rtmp://a/b");
    EXPECT_EQ(p.getIniData()["fans"].toInt(), 50);
}

TEST(WatchUiProc, SubPilotByConnectorState) {
    TempDir& r = root();
    TempDir stubs;
    // Found first in PATH, the stub takes the place of the real killall, so no process of the
    // machine is ended. It records its name and arguments in STUB_LOG.
    symlink(TEST_SUPPORT_DIR "/stubs/stub-tool", stubs.file("killall").c_str());
    setenv("PATH", (stubs.path() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("STUB_LOG", r.file("stub.log").c_str(), 1);
    r.mkdirs("usr/bin");
    r.mkdirs("sys/class/drm/card0-HDMI-A-1");
    // The fake appends its arguments to a file beside itself, so a second start would show as a
    // second line. It needs dirname, one reason the old PATH stays behind the stubs.
    r.writeFile("usr/bin/SubPilot", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/subpilot.started\"\n");
    chmod(r.file("usr/bin/SubPilot").c_str(), 0755);
    const QString log = Q(r.file("PilotLog"));

    // Only a mismatch acts: connected but not running starts SubPilot, disconnected but running
    // kills it. The other two cases must leave everything alone.
    struct Case { const char* status; bool isRun; bool starts; bool kills; } cases[] = {
        {"connected\n", false, true, false},
        {"disconnected\n", true, false, true},
        {"connected\n", true, false, false},
        {"disconnected\n", false, false, false},
    };
    UiProc p(Q(r.path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.isRun ? " isRun" : " not running"));
        // Both files may be left from the case before; a stale one would pass for a new start or
        // kill.
        unlink(r.file("usr/bin/subpilot.started").c_str());
        unlink(r.file("stub.log").c_str());
        // The log is process-wide and stays open: look at what this case adds.
        const QString logFile = log + "/0.WatchPilotLOG";
        const int before = fileLines(logFile).size();
        r.writeFile("sys/class/drm/card0-HDMI-A-1/status", c.status);
        EXPECT_TRUE(p.connectReSubPilot(c.isRun));
        if (c.starts) {
            // Started detached: wait (bounded) for its marker.
            for (int i = 0; i < 100 && access(r.file("usr/bin/subpilot.started").c_str(), F_OK) != 0; ++i)
                QThread::msleep(50);
            EXPECT_EQ(r.readFile("usr/bin/subpilot.started"), "watch\n");
        } else {
            // With no start expected there is no marker to wait for; the pause gives a wrong start
            // time to leave one.
            QThread::msleep(200);
            EXPECT_NE(access(r.file("usr/bin/subpilot.started").c_str(), F_OK), 0);
        }
        EXPECT_EQ(access(r.file("stub.log").c_str(), F_OK) == 0, c.kills);
        if (c.kills) EXPECT_EQ(r.readFile("stub.log"), "killall SubPilot\n");
        const QString all = fileLines(logFile).mid(before).join('\n');
        EXPECT_EQ(all.contains("/usr/bin/SubPilot restart"), c.starts) << qPrintable(all);
        EXPECT_EQ(all.contains("/usr/bin/SubPilot kill"), c.kills) << qPrintable(all);
    }
}

TEST(WatchLogFile, LineFormatAndEmptyText) {
    TempDir d;
    WatchLog log(Q(d.path()) + "/PilotLog/");
    log.write("");
    EXPECT_FALSE(QDir(Q(d.file("PilotLog"))).exists() && !logFiles(Q(d.file("PilotLog"))).isEmpty());
    log.write("/usr/bin/Pilot restart");
    QStringList lines = fileLines(Q(d.file("PilotLog/0.WatchPilotLOG")));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d: /usr/bin/Pilot restart$")
                    .match(lines[0]).hasMatch()) << qPrintable(lines[0]);
}

TEST(WatchLogFile, RepeatsAreCounted) {
    TempDir d;
    WatchLog log(Q(d.path()));
    for (int i = 0; i < 25; ++i) log.write("x");
    // Another text ends the run: of the 25 writes ten became lines and 15 were held back, so their
    // count goes out before "y". The "x" after it starts a new run and is written in full.
    log.write("y");
    log.write("x");
    QStringList texts;
    // The time stamp takes 19 characters, the colon and blank two more, so the text starts at
    // index 21.
    for (const QString& l : fileLines(Q(d.file("0.WatchPilotLOG")))) texts << l.mid(21);
    QStringList expect;
    for (int i = 0; i < 10; ++i) expect << "x";
    expect << "last message repeated 15 times" << "y" << "x";
    EXPECT_EQ(texts, expect);
}

TEST(WatchLogFile, LongRunOfRepeatsIsSummarisedPeriodically) {
    TempDir d;
    WatchLog log(Q(d.path()), 200);  // the period, an hour in the program
    for (int i = 0; i < 12; ++i) log.write("x");
    QThread::msleep(300);
    // This write comes after the 200 ms period, so it brings out the summary: two held back plus
    // this one make 3, and ten lines plus the summary make 11.
    log.write("x");
    QStringList texts;
    for (const QString& l : fileLines(Q(d.file("0.WatchPilotLOG")))) texts << l.mid(21);
    ASSERT_EQ(texts.size(), 11);
    EXPECT_EQ(texts.last(), "last message repeated 3 times");
    // The summary has reset the count, so "y" adds just its own line.
    log.write("y");
    texts = fileLines(Q(d.file("0.WatchPilotLOG")));
    EXPECT_EQ(texts.size(), 12);
    EXPECT_TRUE(texts.last().endsWith(": y"));
}

TEST(WatchLogFile, Numbering) {
    struct Case {
        std::vector<int> existing;
        const char* writes;
        int deleted;  // -1: none
    } cases[] = {
        {{3, 12}, "13.WatchPilotLOG", -1},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "11.WatchPilotLOG", 0},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "10.WatchPilotLOG", -1},
        {{}, "0.WatchPilotLOG", -1},
    };
    for (const Case& c : cases) {
        TempDir d;
        for (int n : c.existing) d.writeFile(std::to_string(n) + ".WatchPilotLOG", "old\n");
        // The next number is the highest existing one plus one, compared as numbers and without
        // filling gaps: {3, 12} gives 13.
        WatchLog log(Q(d.path()));  // a fresh log, as in a fresh process
        log.write("first");
        log.write("second");
        EXPECT_EQ(log.fileName(), Q(d.file(c.writes)));
        EXPECT_EQ(fileLines(log.fileName()).size(), 2);
        if (c.deleted >= 0) EXPECT_FALSE(QFile::exists(Q(d.file(std::to_string(c.deleted) + ".WatchPilotLOG"))));
        // Eleven existing files lose their lowest and stay eleven (11 + 1 - 1); ten lose none and
        // become eleven (10 + 1).
        EXPECT_EQ(logFiles(Q(d.path())).size(), int(c.existing.size()) + 1 - (c.deleted >= 0 ? 1 : 0));
    }
}

TEST(WatchLogFile, TwoThreadsWriteWholeLines) {
    TempDir d;
    WatchLog log(Q(d.path()));
    // Letter and number make each text unique, so none is folded into a repeat count and all 1000
    // lines must be there.
    auto writer = [&log](const char* t) { for (int i = 0; i < 500; ++i) log.write(QString("%1 %2").arg(t).arg(i)); };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    QStringList lines = fileLines(log.fileName());
    EXPECT_EQ(lines.size(), 1000);
    for (const QString& l : lines)
        EXPECT_TRUE(QRegularExpression("^[-0-9]{19}: [ab] \\d+$").match(l).hasMatch()) << qPrintable(l);
}
