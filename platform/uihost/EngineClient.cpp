#include "EngineClient.h"

#include <QFile>
#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>
#include <atomic>
#include <cstdio>
#include <thread>

#include "core_udp.h"
#include "model_Protocoldata.h"

namespace {
constexpr quint16 kEnginePort = 5560;
// A mode switch holds the engine's command thread for seconds: only a long
// silence with requests waiting means the engine is gone.
constexpr qint64 kBusyMs = 2000, kGoneMs = 20000;
// A request unanswered this long is forgotten (its serial comes round again).
constexpr qint64 kForgetMs = 60000;
// RTMP on and no channel connected this long: a connect attempt (every 2 s)
// has failed several times.
constexpr qint64 kConnectSlowMs = 10000;
// A D0 03 00 this recent explains a recording seen stopped; one this soon
// after the stop explains it too.
constexpr qint64 kDiskNoticeMs = 10000;
constexpr int kDiskNoticeWaitMs = 4000;
// The settings file's bytes the host reads (little-endian words).
constexpr int kConfSize = 3181, kOffRtmpEnable = 20, kOffMode = 35, kOffCorner = 39;
const char* const kPortNames[6] = {"HDMI 1", "HDMI 2", "Camera 1", "Camera 2", "NDI", "File"};
bool isNack(quint8 d1, quint8 d2, quint8 d3, quint8 d4) { return d1 == 0xFF && d2 == 0xFF && d3 == 0xFF && d4 == 0xFF; }
QString deviceRoot() { return QString::fromLocal8Bit(qgetenv("DEVICE_ROOT")); }
}  // namespace

struct EngineClient::DiskFileCheck {
    std::atomic<bool> done{false};
    DiskFileVerdict verdict;  // written before done
};

QString EngineClient::portName(int port) {
    return port >= 0 && port < 6 ? QString::fromLatin1(kPortNames[port]) : QStringLiteral("?");
}

EngineClient::EngineClient(QObject* parent) : QObject(parent), socket_(new QUdpSocket(this)), codec_(new core_udp) {
    clock_.start();
    socket_->bind(QHostAddress(QHostAddress::LocalHost), 0);
    connect(socket_, &QUdpSocket::readyRead, this, &EngineClient::readReplies);
    connect(&poll_, &QTimer::timeout, this, &EngineClient::tick);
    poll_.start(1000);
    tick();
}

EngineClient::~EngineClient() { delete codec_; }

quint8 EngineClient::send(int cmd, int d1, int d2, int d3, int d4, const QByteArray& payload) {
    model_Protocoldata rec;
    rec.sn = sn_++;
    rec.CMD = quint8(cmd);
    rec.DAT1 = quint8(d1);
    rec.DAT2 = quint8(d2);
    rec.DAT3 = quint8(d3);
    rec.DAT4 = quint8(d4);
    if (!payload.isEmpty()) {
        const int len = payload.size() + 1;  // payload and its sum byte
        rec.DAT3 = quint8(len & 0xff);
        rec.DAT4 = quint8(len >> 8);
        quint8 sum = 0;
        for (char c : payload) sum += quint8(c);
        rec.arryDatablock = payload + QByteArray(1, char(sum));
    }
    socket_->writeDatagram(codec_->produceCmds(rec), QHostAddress::LocalHost, kEnginePort);
    return rec.sn;
}

quint8 EngineClient::request(Kind kind, int arg, int cmd, int d1, int d2, int d3, int d4, const QByteArray& payload) {
    const quint8 sn = send(cmd, d1, d2, d3, d4, payload);
    pending_.insert(sn, {kind, arg, quint8(cmd), clock_.elapsed()});
    return sn;
}

void EngineClient::print(const QString& text) {
    printf("uihost: %s\n", text.toUtf8().constData());
    fflush(stdout);
}

void EngineClient::say(const QString& text) {
    if (text == message_) return;
    message_ = text;
    if (!text.isEmpty()) print(text);
    emit stateChanged();
}

void EngineClient::screenNote(const QString& key, const QString& text) {
    QString& was = notes_[key];
    if (was == text) return;
    was = text;
    if (!text.isEmpty()) print(text);
}

// The file hint says how to make File play: once its pictures come, it has
// said enough.
void EngineClient::previewLive(bool live) {
    if (live && pvwPort_ == 5 && message_.startsWith(QLatin1String("File plays"))) say(QString());
}

void EngineClient::checkDiskFile() {
    if (fileCheck_ && !fileCheck_->done.load(std::memory_order_acquire)) return;
    auto check = std::make_shared<DiskFileCheck>();
    fileCheck_ = check;
    const QString folder = deviceRoot() + QStringLiteral("/media/usb0");
    // Detached: a disk that hangs holds only this thread and its share.
    std::thread([check, folder] {
        check->verdict = checkNewestDiskFile(folder);
        check->done.store(true, std::memory_order_release);
    }).detach();
    QTimer::singleShot(300, this, &EngineClient::takeDiskFileVerdict);
}

void EngineClient::takeDiskFileVerdict() {
    if (!fileCheck_ || !fileCheck_->done.load(std::memory_order_acquire)) return;
    const DiskFileVerdict v = fileCheck_->verdict;
    fileCheck_.reset();
    const QString note =
        !v.anyFile ? QStringLiteral("there is no file on the USB disk: copy an H.264 MP4 with sound into media/usb0 "
                                    "of the device root, then run/qtcmd -b NAME.mp4 f0 bc")
        : !v.refusal.isEmpty() ? QStringLiteral("the player refuses %1, the newest file on the USB disk: %2")
                                     .arg(v.name, v.refusal)
                               : QString();
    if (note == fileNote_) return;
    fileNote_ = note;
    emit stateChanged();
}

void EngineClient::updateLampNote() {
    QStringList notes;
    if (rtmpOn_ && rtmpBits_ == 0)
        notes << (clock_.elapsed() - rtmpOnMs_ > kConnectSlowMs
                      ? QStringLiteral("RTMP connecting… not connected yet: is a server at the address? (retried every 2 s)")
                      : QStringLiteral("RTMP connecting…"));
    // The engine sends no video packet to RTMP or NDI while it records: worth
    // saying only while a stream is on.
    if (recording_ && (rtmpOn_ || rtmpBits_ != 0))
        notes << QStringLiteral("Recording: the stream gets no video until the recording stops");
    const QString note = notes.join(QStringLiteral("; "));
    if (note == lampNote_) return;
    lampNote_ = note;
    print(QStringLiteral("lamps: ") + (note.isEmpty() ? QStringLiteral("-") : note));
    emit stateChanged();
}

void EngineClient::tick() {
    const qint64 now = clock_.elapsed();
    qint64 oldest = -1;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->sentMs > kForgetMs) {
            it = pending_.erase(it);
            continue;
        }
        if (oldest < 0 || it->sentMs < oldest) oldest = it->sentMs;
        ++it;
    }
    if (connected_) {
        const qint64 silent = now - lastAnswerMs_;
        QString link = QStringLiteral("connected");
        if (oldest >= 0 && now - oldest > kBusyMs && silent > kBusyMs) {
            if (silent > kGoneMs) {
                connected_ = false;
                link = QStringLiteral("engine not answering (nothing for %1 s)").arg(silent / 1000);
            } else {
                link = QStringLiteral("engine busy (waiting %1 s for its answer)").arg(silent / 1000);
            }
        }
        if (link != link_) {
            link_ = link;
            emit stateChanged();
        }
    }
    // The engine publishes its pictures only after a first command, so an
    // engine that was restarted gets one again; while it answers, the
    // state it shows is asked for.
    readStoredSettings();
    takeDiskFileVerdict();
    if (!connected_) {
        request(Hello, 0, 0xD0, 0x0C, 0, 0, 0);
        return;
    }
    updateLampNote();
    request(RtmpQuery, 0, 0x68, 0xB5, 0, 0, 0);
    if (nextQuery_ == 0) request(PortsQuery, 0, 0x78, 0x02, 0, 0, 0);
    else request(RecordQuery, 0, 0xC2, 0x01, 0x03, 0, 0);
    nextQuery_ = (nextQuery_ + 1) % 2;
}

void EngineClient::readStoredSettings() {
    QFile f(deviceRoot() + QStringLiteral("/input_param.conf"));
    if (!f.open(QIODevice::ReadOnly)) return;
    const QByteArray b = f.read(kOffCorner + 4);
    if (b.size() < kOffCorner + 4) return;
    auto word = [&](int off) {
        return int(quint8(b[off]) | quint8(b[off + 1]) << 8 | quint8(b[off + 2]) << 16 | quint32(quint8(b[off + 3])) << 24);
    };
    if (word(0) != kConfSize) return;  // not (yet) the engine's record
    const int mode = word(kOffMode), corner = word(kOffCorner), rtmp = quint8(b[kOffRtmpEnable]);
    if (mode != storedMode_ && (mode == 0 || mode == 1)) {
        storedMode_ = mode;
        if (mode_ != mode) {
            mode_ = mode;
            emit stateChanged();
        }
    }
    if (corner != storedCorner_ && corner >= 0 && corner <= 3) {
        storedCorner_ = corner;
        emit storedCornerChanged();
    }
    // Streaming turned on or off by whoever sent F0/B4 last (not from here:
    // the host's own is stored with its answer).
    if (rtmp != storedRtmp_) {
        const bool seenBefore = storedRtmp_ >= 0;
        storedRtmp_ = rtmp;
        if (seenBefore && connected_ && rtmpOn_ != (rtmp != 0)) {
            rtmpOn_ = rtmp != 0;
            rtmpOnMs_ = clock_.elapsed();
            say(rtmpOn_ ? QStringLiteral("RTMP turned on (by another client)")
                        : QStringLiteral("RTMP turned off (by another client)"));
            updateLampNote();
            emit stateChanged();
        }
    }
}

// What the C2 01 03 poll says; a recording that ends without a stop from
// here is said in words.
void EngineClient::recordingSeen(bool on) {
    if (recording_ == on) return;
    recording_ = on;
    if (on) {
        diskTrouble_ = false;
        unexplainedStopMs_ = -1;
    }
    if (!on && stopAsked_) {
        stopAsked_ = false;
    } else if (!on) {
        if (diskLostMs_ >= 0 && clock_.elapsed() - diskLostMs_ < kDiskNoticeMs) {
            request(DiskAfterStop, 0, 0x68, 0xAD, 0, 0, 0);
        } else {
            // The recorder may notice a pulled or full disk before the disk
            // monitor says so: its D0 03 00 is waited for a little.
            unexplainedStopMs_ = clock_.elapsed();
            QTimer::singleShot(kDiskNoticeWaitMs, this, [this] {
                if (unexplainedStopMs_ < 0) return;
                unexplainedStopMs_ = -1;
                say(QStringLiteral("The recording stopped, not from here (another client, or the engine: its log says why)"));
            });
        }
    }
    updateLampNote();
    emit stateChanged();
}

// Each of the operator's actions starts with a clean message line: words
// about an earlier command would otherwise stand for as long as nothing else
// is said.
void EngineClient::previewSelect(int port) {
    say(QString());
    selectedPort_ = port;
    emit stateChanged();
    request(Select, port, 0x78, 0x00, port, 0, 0);
}

// In PiP mode the port says which input goes into the background; in PVW
// mode the engine takes the preview input whatever the port.
void EngineClient::take() {
    say(QString());
    const int port = selectedPort() >= 0 ? selectedPort() : 0;
    request(Take, port, 0x78, 0x01, port, 0, 0);
}

void EngineClient::setMode(int mode, int corner) {
    say(QString());
    requestedMode_ = mode;
    request(Mode, mode, 0x68, 0xAA, mode, corner, 0);
}

void EngineClient::record(bool start) {
    say(QString());
    request(start ? RecordStart : RecordStop, 0, 0xC2, 0x00, start ? 1 : 2, 0, 0);
}

void EngineClient::setRtmp(bool on, QString url) {
    say(QString());
    // Enable byte, then the addresses as one quoted text.
    QByteArray payload(1, char(on ? 1 : 0));
    if (on) payload += "\"" + url.toUtf8() + "\"";
    request(RtmpSet, on ? 1 : 0, 0xF0, 0xB4, 0, 0, 0, payload);
}

void EngineClient::answered(const Pending& p, quint8 cmd, quint8 d1, quint8 d2, quint8 d3, quint8 d4) {
    const bool nack = isNack(d1, d2, d3, d4);
    switch (p.kind) {
    case PortsQuery:
        if (cmd != 0x78 || nack || d3 > 5 || d4 > 5) return;
        if (pgmPort_ != d3 || pvwPort_ != d4) {
            const bool wasSame = sameInput();
            // A new preview input, chosen here or by another client, is
            // the one TAKE acts on next.
            if (pvwPort_ != d4 || selectedPort_ < 0) selectedPort_ = d4;
            pgmPort_ = d3;
            pvwPort_ = d4;
            // In PVW mode the engine then writes no preview picture: the
            // screen shows the programme's in its place.
            if (sameInput() != wasSame)
                print(sameInput() ? QStringLiteral("preview = programme (%1)").arg(portName(d3))
                                  : QStringLiteral("preview %1, programme %2").arg(portName(d4), portName(d3)));
            emit stateChanged();
        }
        return;
    case RecordQuery:
        if (cmd != 0xC2 || nack) return;
        recordingSeen(d3 != 0);
        if (checkRecordStart_) {
            checkRecordStart_ = false;
            if (!recording_) request(DiskQuery, 0, 0x68, 0xAD, 0, 0, 0);
            else say(QString());
        }
        return;
    case DiskQuery:
        if (cmd != 0x68) return;
        if (!d2) diskTrouble_ = false;
        say(!d2 ? QStringLiteral("Record did nothing: no USB disk")
                : diskTrouble_ ? QStringLiteral("Record did nothing: the USB disk is full or cannot be written "
                                                "(the engine needs 100 MiB free); free space or use another disk")
                               : QStringLiteral("Record did nothing: the recording did not start (see the engine's log)"));
        return;
    case DiskAfterStop:
        // The engine said it gave up the disk: gone, or still there but
        // full or failing its writes.
        if (cmd != 0x68 || nack) return;
        diskTrouble_ = d2 != 0;
        say(d2 ? QStringLiteral("The recording stopped: the USB disk is full or could not be written (the engine needs "
                                "100 MiB free); free space or use another disk, then Start")
               : QStringLiteral("The recording stopped: the USB disk was removed; insert one, then Start"));
        return;
    case DiskCheck:
        // After a D0 03 00 without a recording: a disk seen gone is a
        // changed disk, whatever it said before.
        if (cmd == 0x68 && !nack && !d2) diskTrouble_ = false;
        return;
    case RtmpQuery:
        // Bit i: channel i is connected and has sent (the engine sets it
        // after its first ten good sends, clears it when the channel fails
        // or closes).
        if (cmd != 0x68 || nack) return;
        if (rtmpBits_ != (d2 & 0x0Fu)) {
            rtmpBits_ = d2 & 0x0Fu;
            print(rtmpBits_ ? QStringLiteral("LIVE: RTMP channels 0x%1 sending").arg(rtmpBits_, 0, 16)
                            : QStringLiteral("LIVE off: no RTMP channel sending"));
            emit stateChanged();
        }
        updateLampNote();
        return;
    case Select:
        if (nack) {
            say(portName(p.arg) + QStringLiteral(": select refused"));
            return;
        }
        // The file input plays only a file named with F0/BC; the engine
        // cannot be asked whether one was.
        say(p.arg == 5 ? QStringLiteral("File plays the file named to it: copy an MP4 into media/usb0 of the device "
                                        "root, then run/qtcmd -b NAME.mp4 f0 bc; until then it sends no picture")
                       : QString());
        request(PortsQuery, 0, 0x78, 0x02, 0, 0, 0);
        // The HDMI and NDI inputs report their format only while a signal
        // arrives (a camera fed from a file reports none; a missing camera
        // shows black anyway).
        if (p.arg <= 1 || p.arg == 4) request(FormatQuery, p.arg, 0xF1, 0xB3, p.arg, 0, 0);
        return;
    case FormatQuery:
        if (nack || d3 != 0 || d4 != 0) return;
        // Without a source the NDI input sends black pictures; an HDMI
        // input without a signal sends none at all.
        say(p.arg == 4 ? QStringLiteral("NDI has no signal: it shows black until a source is received "
                                        "(run/qtcmd f1 bb lists the sources, then f0 bb receives one)")
                       : portName(p.arg) + QStringLiteral(" has no signal: it sends no picture, so the last picture stays"));
        return;
    case Take: {
        say(nack ? QStringLiteral("TAKE refused") : QString());
        // The input now on programme: the preview's in PVW mode, the
        // selected one as background in PiP mode.
        const int now = mode_ == 1 ? p.arg : pvwPort_;
        // An acknowledged TAKE in PVW mode puts the preview input on the
        // programme: show it at once; the query below confirms it.
        if (!nack && mode_ != 1 && pvwPort_ >= 0 && pgmPort_ != pvwPort_) {
            pgmPort_ = pvwPort_;
            print(QStringLiteral("preview = programme (%1)").arg(portName(pvwPort_)));
            emit stateChanged();
        }
        request(PortsQuery, 0, 0x78, 0x02, 0, 0, 0);
        if (!nack && (now == 0 || now == 1 || now == 4)) request(FormatQuery, now, 0xF1, 0xB3, now, 0, 0);
        return;
    }
    case Mode:
        if (nack) {
            say(QStringLiteral("Mode change refused"));
            return;
        }
        if (mode_ != p.arg) {
            mode_ = p.arg;
            emit stateChanged();
        }
        say(QString());
        return;
    case RecordStart:
        // The engine answers after its start attempt: ask what came of it.
        checkRecordStart_ = true;
        request(RecordQuery, 0, 0xC2, 0x01, 0x03, 0, 0);
        return;
    case RecordStop:
        stopAsked_ = recording_;
        say(QString());
        request(RecordQuery, 0, 0xC2, 0x01, 0x03, 0, 0);
        return;
    case RtmpSet:
        say(nack ? QStringLiteral("RTMP address refused") : QString());
        if (!nack) {
            rtmpOn_ = p.arg == 1;
            // What the engine stores now: a later read that differs was
            // written by another client.
            storedRtmp_ = p.arg;
            rtmpOnMs_ = clock_.elapsed();
            updateLampNote();
            request(RtmpQuery, 0, 0x68, 0xB5, 0, 0, 0);
        }
        return;
    case Hello:
        // A new engine run: it streams nothing until told again.
        if (rtmpOn_) {
            rtmpOn_ = false;
            updateLampNote();
            emit stateChanged();
        }
        return;
    }
}

// The engine reports a channel failure (D0 04 00 ch) and its recovery
// (D0 04 01 ch) unasked: the channel bits are asked for at once.
void EngineClient::notified(quint8 d1, quint8 d2, quint8 d3) {
    if (d1 == 0x03) {
        // D0 03 00: the disk is gone or the recorder gave it up (full, a
        // write failed); D0 03 01: a disk is there again, which the engine
        // also says after it finished the file of a stopped recording: a
        // full disk is still full then.
        if (d2 == 0x00) {
            diskLostMs_ = clock_.elapsed();
            if (unexplainedStopMs_ >= 0) {
                unexplainedStopMs_ = -1;
                request(DiskAfterStop, 0, 0x68, 0xAD, 0, 0, 0);
                return;
            }
            // Asked now: the poll would see the stop only later.
            if (recording_) request(RecordQuery, 0, 0xC2, 0x01, 0x03, 0, 0);
            else request(DiskCheck, 0, 0x68, 0xAD, 0, 0, 0);
        }
        return;
    }
    if (d1 != 0x04 || d3 > 3) return;
    if (d2 == 0x00) say(QStringLiteral("RTMP channel %1: sending failed (is the server there?); retrying every 2 s").arg(d3));
    else if (d2 == 0x01 && message_.startsWith(QLatin1String("RTMP channel"))) say(QString());
    request(RtmpQuery, 0, 0x68, 0xB5, 0, 0, 0);
}

void EngineClient::readReplies() {
    while (socket_->hasPendingDatagrams()) {
        QByteArray d(int(socket_->pendingDatagramSize()), 0);
        QHostAddress from;
        quint16 fromPort = 0;
        socket_->readDatagram(d.data(), d.size(), &from, &fromPort);
        if (fromPort != kEnginePort || !d.startsWith("<F")) continue;
        model_Protocoldata r = codec_->getArrayData(d.left(19));
        lastAnswerMs_ = clock_.elapsed();
        if (!connected_ || link_ != QLatin1String("connected")) {
            connected_ = true;
            answered_ = true;
            link_ = QStringLiteral("connected");
            emit stateChanged();
        }
        lastReply_ = QString::asprintf("%02X %02X %02X %02X %02X", r.CMD, r.DAT1, r.DAT2, r.DAT3, r.DAT4);
        emit lastReplyChanged();
        auto it = pending_.find(r.sn);
        // Notifications, answers given up on, and the zero frame that
        // follows some answers match no request.
        if (it == pending_.end() || it->cmd != r.CMD) {
            if (r.CMD == 0xD0) notified(r.DAT1, r.DAT2, r.DAT3);
            continue;
        }
        const Pending p = *it;
        pending_.erase(it);
        answered(p, r.CMD, r.DAT1, r.DAT2, r.DAT3, r.DAT4);
    }
}
