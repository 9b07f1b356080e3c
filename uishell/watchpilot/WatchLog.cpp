/*
 * Writes timestamped lines to a numbered file and collapses runs of identical text. A write takes
 * the lock, opens the file on first use, then either counts a repeat or appends the line. The
 * private helpers take no lock themselves: they rely on the caller's, and std::mutex cannot be
 * locked twice by one thread.
 */
#include "WatchLog.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QTextStream>
#include <algorithm>

namespace {
const int kWrittenRepeats = 10;
const int kKeptFiles = 10;

// Joins all digits in the name, so "12.WatchPilotLOG" gives 12; a value too big for quint64 also
// gives 0.
quint64 numberOf(const QString& name) {
    QString digits;
    for (QChar c : name)
        if (c.isDigit()) digits += c;
    return digits.toULongLong();  // no digits: 0
}
}  // namespace

WatchLog::WatchLog(const QString& dir, qint64 summaryPeriodMs)
    : m_dir(dir), m_summaryPeriodMs(summaryPeriodMs) {
    if (!m_dir.endsWith('/')) m_dir += '/';
}

QString WatchLog::fileName() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_file.fileName();
}

void WatchLog::openFirst() {
    m_firstDone = true;
    QDir dir(m_dir);
    QStringList files = dir.entryList({QStringLiteral("*.WatchPilotLOG")}, QDir::Files | QDir::Readable);
    // Numeric order puts 10 after 9; text order would not, and the next number could then reuse an
    // existing file.
    std::stable_sort(files.begin(), files.end(),
                     [](const QString& a, const QString& b) { return numberOf(a) < numberOf(b); });
    quint64 number = files.isEmpty() ? 0 : numberOf(files.last()) + 1;
    // Counted before the new file exists: 11 listed become 10 plus the new one.
    if (files.size() > kKeptFiles) {
        qDebug() << "remove: " << m_dir + files.first();
        QFile::remove(m_dir + files.first());
    }
    m_file.setFileName(m_dir + QString::number(number) + QStringLiteral(".WatchPilotLOG"));
    m_file.open(QIODevice::Append | QIODevice::Text);
}

void WatchLog::putLine(const QString& text) {
    if (!m_file.isOpen()) return;
    QTextStream out(&m_file);
    out << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")) << ": " << text
        << "\n";
    out.flush();
}

void WatchLog::flushRepeats() {
    if (m_suppressed > 0)
        putLine(QStringLiteral("last message repeated %1 times").arg(m_suppressed));
    m_suppressed = 0;
    // Also starts the timer on the first write, before hasExpired is ever asked.
    m_sinceSummary.restart();
}

void WatchLog::write(const QString& text) {
    if (text.isEmpty()) return;
    std::lock_guard<std::mutex> l(m_lock);
    QDir().mkpath(m_dir);
    if (!m_firstDone) openFirst();
    qDebug().noquote() << text;
    if (m_sameCount > 0 && text == m_last) {
        // The 10th identical text is still written; the 11th makes m_suppressed 1.
        if (++m_sameCount > kWrittenRepeats) {
            ++m_suppressed;
            if (m_sinceSummary.hasExpired(m_summaryPeriodMs)) flushRepeats();
            return;
        }
    } else {
        flushRepeats();
        m_last = text;
        m_sameCount = 1;
    }
    putLine(text);
}
