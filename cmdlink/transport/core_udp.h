// The UDP transport of the command link.
//
// Sends each command as one datagram: "<T", the eight frame bytes as 16
// lower-case hex digits, ">", then the raw data block. Replies are 19-byte
// "<F...>" headers in the same layout; a header with CMD 0xF1 announces a
// data block (length DAT3 + 256 x DAT4) that follows in raw datagrams.
//
// Promises to its callers:
// - The socket is bound to 127.0.0.1 on a port the kernel chooses; commands
//   go to 127.0.0.1:1000, and for good to 127.0.0.1:1001 once a Q7 record
//   was sent. Only datagrams from 127.0.0.1 on the current destination port
//   are read as replies; others are dropped without touching the block state
//   or the send permission.
// - Every reply and completed block is appended to the worker's receive
//   queue in the thread that owns this object, in the order the datagrams
//   arrived, and each grants send permission.
// - A block header announcing length 0 is queued at once as a reply with an
//   empty block; the next raw datagram (the peer's zero frame) is dropped
//   without granting permission a second time.
// Lock order: receiveHexCmdlock before HexCmdlock; stdCMDlock is never held
// with either.
#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <mutex>

#include "model_Protocoldata.h"
#include "udplink_global.h"

class QUdpSocket;

class UDPLINK_EXPORT core_udp : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kDevicePort = 1000;
    static constexpr quint16 kQ7Port = 1001;

    core_udp();
    ~core_udp() override;

    static std::mutex stdCMDlock;  // guards the pending header and the block buffer

    void initUdp();
    QByteArray produceCmds(model_Protocoldata rec);
    QByteArray changeData(QByteArray& bytes);
    // 0 no socket, 1 the whole datagram was written, 2 short or failed.
    int sendUdpData(QByteArray datagram);
    model_Protocoldata getArrayData(QByteArray datagram);
    void addToReceivedQueue(model_Protocoldata rec);
    void setRetFlagStatus(bool flag);
    int combineTwoByte(uchar low, uchar high);
    void combineSTDCMDandBloackCMD(QByteArray block, QByteArray header);

    // Current destination port (1000, or 1001 after a Q7 record).
    int destinationPort() const { return port; }

public slots:
    void readPendingDatagrams();
    void sendDatatoDevice(model_Protocoldata parameters);

private:
    bool senderAllowed(const QHostAddress& from, quint16 fromPort);
    void handleDatagram(const QByteArray& datagram);

    QUdpSocket* socket = nullptr;
    QString host = QStringLiteral("127.0.0.1");
    int port = kDevicePort;
    QByteArray lastDatagram;
    QByteArray pendingHeader;
    QByteArray blockBuffer;
    bool expectZeroFrame = false;  // after an empty block header
    QElapsedTimer lastDropLog;
};
