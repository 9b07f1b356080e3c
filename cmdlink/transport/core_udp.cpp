/*
 * Turns command records into text datagrams, and the datagrams that come back into records on the
 * worker's receive queue. sendDatatoDevice encodes and writes; readPendingDatagrams drains the
 * socket, drops unknown senders and passes the rest to handleDatagram, which tells plain replies,
 * block headers and raw block bytes apart. Header and block bytes collect under stdCMDlock until
 * the announced length is reached, then are joined into one record. initUdp has to run first:
 * without a socket nothing is sent or read.
 */
#include "core_udp.h"

#include <QDebug>
#include <QUdpSocket>

#include "biz_CMDSWork.h"

std::mutex core_udp::stdCMDlock;

namespace {
constexpr int kFrameTextLen = 19;
constexpr int kReceiveBufferBytes = 4096;
constexpr quint8 kBlockHeaderCmd = 0xF1;
constexpr qint64 kDropLogPeriodMs = 10000;

// One or two hex digits; anything else reads as 0.
quint8 hexPiece(const QByteArray& piece) {
    if (piece.isEmpty()) return 0;
    bool ok = false;
    // Each character is checked because toUInt alone would also take a sign, as in "+5". With the
    // check "a7" gives 167 and "g1" gives 0.
    for (char c : piece)
        if (!isxdigit(static_cast<unsigned char>(c))) return 0;
    const uint v = piece.toUInt(&ok, 16);
    return ok ? quint8(v) : 0;
}

// Clears the fields isBlockData tests, so a datagram that does not parse as a frame is handled as
// raw block bytes.
void zeroFrame(model_Protocoldata& r) {
    r.frameHead = r.sn = r.CMD = r.DAT1 = r.DAT2 = r.DAT3 = r.DAT4 = r.checksum = 0;
}

// Block length as the wire carries it: signed 16 bits, so 0x8000 and above
// read negative and announce nothing.
qint16 blockLength(const model_Protocoldata& r) { return qint16(quint16(r.DAT3 | (r.DAT4 << 8))); }

bool isBlockData(const model_Protocoldata& r) { return r.CMD == 0 && r.sn == 0 && r.checksum == 0; }
}  // namespace

core_udp::core_udp() = default;

core_udp::~core_udp() { delete socket; }

void core_udp::initUdp() {
    delete socket;  // a re-initialisation replaces the socket
    socket = new QUdpSocket();
    // Set before the socket exists, so Qt drops it and the system's default
    // buffer stays: a 4096-byte buffer would lose most of a burst of
    // notifications.
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
    // Loopback only, on a port of our own: sending to our own port would
    // read every command back as block data.
    socket->bind(QHostAddress(QHostAddress::LocalHost), 0);
    connect(socket, SIGNAL(readyRead()), this, SLOT(readPendingDatagrams()));
}

QByteArray core_udp::changeData(QByteArray& bytes) {
    return (QStringLiteral("<T") + QString::fromLatin1(bytes.toHex()) + QStringLiteral(">")).toLocal8Bit();
}

// Works on a copy, so the caller's record keeps its old checksum. The eight frame bytes become 19
// characters of text; the data block follows them unencoded.
QByteArray core_udp::produceCmds(model_Protocoldata rec) {
    rec.checksum = rec.frameSum();
    QByteArray frame;
    frame.append(char(rec.frameHead));
    frame.append(char(rec.sn));
    frame.append(char(rec.CMD));
    frame.append(char(rec.DAT1));
    frame.append(char(rec.DAT2));
    frame.append(char(rec.DAT3));
    frame.append(char(rec.DAT4));
    frame.append(char(rec.checksum));
    return changeData(frame) + rec.arryDatablock;
}

int core_udp::sendUdpData(QByteArray datagram) {
    if (!socket) return 0;
    const qint64 n = socket->writeDatagram(datagram, QHostAddress(host), quint16(port));
    return n == datagram.size() ? 1 : 2;
}

void core_udp::sendDatatoDevice(model_Protocoldata parameters) {
    const QByteArray datagram = produceCmds(parameters);
    // The port changes before the write, so this record already goes to the new port, and
    // senderAllowed from then on accepts replies from that port only.
    if (parameters.portMarker == model_Protocoldata::kQ7PortMarker) port = kQ7Port;
    const int r = sendUdpData(datagram);
    if (r == 2)
        qDebug() << "发送失败";
    else if (r == 0)
        qDebug() << "udp未初始化成功";
}

model_Protocoldata core_udp::getArrayData(QByteArray datagram) {
    model_Protocoldata r;
    if (datagram.size() == kFrameTextLen && datagram.startsWith("<F")) {
        // The text stops at the first NUL within the 16 digits; pieces past its end are empty and
        // read as 0. The 19th character is not checked.
        const QByteArray text = QByteArray(datagram.constData() + 2, int(qstrnlen(datagram.constData() + 2, 16)));
        quint8 b[8];
        for (int i = 0; i < 8; ++i) b[i] = hexPiece(text.mid(2 * i, 2));
        r.frameHead = b[0];
        r.sn = b[1];
        r.CMD = b[2];
        r.DAT1 = b[3];
        r.DAT2 = b[4];
        r.DAT3 = b[5];
        r.DAT4 = b[6];
        r.checksum = r.frameSum();
        if (b[7] != r.checksum) zeroFrame(r);
    } else {
        zeroFrame(r);
        r.arryDatablock.clear();
        r.cmdText = QString();
    }
    return r;
}

void core_udp::addToReceivedQueue(model_Protocoldata rec) {
    std::lock_guard<std::mutex> rg(biz_CMDSWork::receiveHexCmdlock);
    biz_CMDSWork::receivequeueHexCmd.append(rec);
    // Taken while receiveHexCmdlock is still held, in the fixed lock order. The reply is in the
    // queue before the send loop can see the permission.
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    biz_CMDSWork::bRetFlag = true;
}

void core_udp::setRetFlagStatus(bool flag) {
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    biz_CMDSWork::bRetFlag = flag;
}

int core_udp::combineTwoByte(uchar low, uchar high) { return high * 256 + low; }

void core_udp::combineSTDCMDandBloackCMD(QByteArray block, QByteArray header) {
    // Raw bytes without a pending header end here: they are discarded, but the send loop still
    // gets its permission back and does not stall.
    if (block.isEmpty() || header.isEmpty()) {
        setRetFlagStatus(true);
        return;
    }
    model_Protocoldata r = getArrayData(header);
    int fixed = 0;
    if ((r.CMD == 0x69 && r.DAT1 == 0x09) || (r.CMD == 0x8B && r.DAT1 == 0x09) || (r.CMD == 0x77 && r.DAT1 == 0x23))
        fixed = 129;
    else if (r.CMD == 0x8B && r.DAT1 == 0x05)
        fixed = 145;
    if (fixed) {
        // These replies have a fixed block size and ignore the announced length; left() also
        // accepts a shorter block, which is queued as it is.
        r.arryDatablock = block.left(fixed);
        addToReceivedQueue(r);
        return;
    }
    // DAT3 is the low byte: 0x10 with DAT4 0x02 gives 0x0210, 528 bytes. A zero or negative length
    // queues nothing and only returns the permission.
    const int len = blockLength(r);
    if (len <= 0) {
        setRetFlagStatus(true);
        return;
    }
    r.arryDatablock = block.left(len);
    if (r.arryDatablock.size() == len)
        addToReceivedQueue(r);
    else
        setRetFlagStatus(true);
}

bool core_udp::senderAllowed(const QHostAddress& from, quint16 fromPort) {
    // The conversion lets the IPv4-mapped form of the loopback address count as equal to
    // 127.0.0.1.
    if (from.isEqual(QHostAddress(QHostAddress::LocalHost), QHostAddress::ConvertV4MappedToIPv4) &&
        fromPort == port)
        return true;
    // At most one dropped datagram per 10000 ms is logged, so a stream of foreign datagrams cannot
    // flood the log.
    if (!lastDropLog.isValid() || lastDropLog.elapsed() >= kDropLogPeriodMs) {
        qDebug().noquote() << "core_udp: dropped a datagram from" << from.toString() + ":" + QString::number(fromPort);
        lastDropLog.start();
    }
    return false;
}

void core_udp::readPendingDatagrams() {
    if (!socket) return;
    while (socket->hasPendingDatagrams()) {
        QByteArray d;
        d.resize(int(qMax<qint64>(socket->pendingDatagramSize(), 0)));
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 n = socket->readDatagram(d.data(), d.size(), &from, &fromPort);
        // A failed read ends the loop; the next readyRead starts it again.
        if (n < 0) break;
        d.resize(int(n));
        if (!senderAllowed(from, fromPort)) continue;
        lastDatagram = d;
        handleDatagram(d);
    }
}

void core_udp::handleDatagram(const QByteArray& datagram) {
    model_Protocoldata r = getArrayData(datagram);
    if (isBlockData(r)) {
        if (expectZeroFrame) {  // the zero frame that follows an empty block
            expectZeroFrame = false;
            return;
        }
        QByteArray block, header;
        bool complete = false;
        {
            std::lock_guard<std::mutex> g(stdCMDlock);
            blockBuffer.append(datagram);
            header = pendingHeader;
            // With no header pending the length is 0, so the bytes count as complete at once.
            // Otherwise they add up: for an announced 528, a first datagram of 500 bytes waits and
            // a second of 28 completes the block.
            const int len = blockLength(getArrayData(header));
            if (blockBuffer.size() >= len) {
                block = blockBuffer;
                pendingHeader.clear();
                blockBuffer.clear();
                complete = true;
            }
        }
        // Called after stdCMDlock is released, because the join takes the queue locks and
        // stdCMDlock must not be held with them.
        if (complete) combineSTDCMDandBloackCMD(block, header);
    } else if (r.CMD == kBlockHeaderCmd) {
        expectZeroFrame = false;
        if (blockLength(r) == 0) {
            {
                std::lock_guard<std::mutex> g(stdCMDlock);
                pendingHeader.clear();
                blockBuffer.clear();
            }
            addToReceivedQueue(r);
            expectZeroFrame = true;
        } else {
            std::lock_guard<std::mutex> g(stdCMDlock);
            pendingHeader = datagram;  // bytes already collected stay in front
        }
    } else {
        addToReceivedQueue(r);
    }
}
