#include "EngineClient.h"

#include <QHostAddress>
#include <QUdpSocket>

#include "core_udp.h"
#include "model_Protocoldata.h"

namespace {
constexpr quint16 kEnginePort = 5560;
}

EngineClient::EngineClient(QObject* parent) : QObject(parent), socket_(new QUdpSocket(this)), codec_(new core_udp) {
    socket_->bind(QHostAddress(QHostAddress::LocalHost), 0);
    connect(socket_, &QUdpSocket::readyRead, this, &EngineClient::readReplies);
    connect(&hello_, &QTimer::timeout, this, &EngineClient::queryHardware);
    hello_.start(1000);
    queryHardware();
}

EngineClient::~EngineClient() { delete codec_; }

void EngineClient::send(int cmd, int d1, int d2, int d3, int d4, const QByteArray& payload) {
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
}

void EngineClient::queryHardware() {
    if (connected_ && !answered_) {
        connected_ = false;
        lastReply_ = QStringLiteral("engine not answering");
        emit lastReplyChanged();
    }
    hello_.setInterval(connected_ ? 5000 : 1000);
    answered_ = false;
    send(0xD0, 0x0C, 0, 0, 0);
}

void EngineClient::previewSelect(int port) { send(0x78, 0x00, port, 0, 0); }
void EngineClient::take() { send(0x78, 0x01, 0, 0, 0); }
void EngineClient::setMode(int mode, int corner) { send(0x68, 0xAA, mode, corner, 0); }
void EngineClient::record(bool start) { send(0xC2, 0x00, start ? 1 : 2, 0, 0); }

void EngineClient::setRtmp(bool on, QString url) {
    // Enable byte, then the addresses as one quoted text.
    QByteArray payload(1, char(on ? 1 : 0));
    if (on) payload += "\"" + url.toUtf8() + "\"";
    send(0xF0, 0xB4, 0, 0, 0, payload);
}

void EngineClient::readReplies() {
    while (socket_->hasPendingDatagrams()) {
        QByteArray d(int(socket_->pendingDatagramSize()), 0);
        QHostAddress from;
        quint16 fromPort = 0;
        socket_->readDatagram(d.data(), d.size(), &from, &fromPort);
        if (fromPort != kEnginePort || !d.startsWith("<F")) continue;
        model_Protocoldata r = codec_->getArrayData(d.left(19));
        connected_ = true;
        answered_ = true;
        lastReply_ = QString::asprintf("reply %02X %02X %02X %02X %02X", r.CMD, r.DAT1, r.DAT2, r.DAT3, r.DAT4);
        emit lastReplyChanged();
    }
}
