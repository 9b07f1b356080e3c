// The watchdog's numbered log: "<dir>/N.WatchPilotLOG", N one above the
// highest file already there (numeric order), the lowest deleted when more
// than 10 are listed. The file is chosen at the first write and kept open.
// Thread-safe: the QML thread and the watch thread both write.
// From the 11th identical text in a row on, texts are counted rather than
// written; "last message repeated N times" is written before the next
// different text and at least once an hour while the run lasts, so a host
// that dies at once cannot fill the disk.
#pragma once
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <mutex>

class WatchLog {
public:
    // summaryPeriodMs: how often a long run of repeats is summarised.
    explicit WatchLog(const QString& dir, qint64 summaryPeriodMs = 3600 * 1000);
    void write(const QString& text);
    // The file written to ("" before the first write).
    QString fileName() const;

private:
    void openFirst();
    void putLine(const QString& text);
    void flushRepeats();

    mutable std::mutex m_lock;
    QString m_dir;
    QFile m_file;
    bool m_firstDone = false;
    QString m_last;
    int m_sameCount = 0;   // consecutive writes of m_last
    int m_suppressed = 0;  // of those, counted and not written
    qint64 m_summaryPeriodMs;
    QElapsedTimer m_sinceSummary;
};
