/*
 * Decodes device records into signals for the screens. CMD selects the kind of record and DAT1
 * usually the variant; short replies carry their values in the remaining DAT fields, while the
 * 0xF1 replies bring a data block that goes to one of three decoders. Records come from the worker
 * through the connection made by bizConnect, or directly through cmdProcess. Records that match no
 * case are dropped silently. Separately, a mutex guards one video parameter model shared by the
 * whole class.
 */
#include "UiprocVideo_Desktop.h"

#include <QDebug>
#include <QFileInfo>
#include <QJsonObject>

#include "UiprocMain_Desktop.h"
#include "biz_CMDSWork.h"

model_videoparam UiprocVideo_Desktop::model;
std::mutex UiprocVideo_Desktop::mtxModel;

namespace {
void trace(const QString& rest) {
    qDebug().noquote() << QStringLiteral("---UiprocVideo_Desktop::taskCmdProcess()") + rest;
}

// The first length - 1 bytes (the last is the block's checksum), as far as
// the block holds them, one Latin-1 character each.
QString latin1Text(const QList<unsigned char>& block, int length) {
    QString s;
    // A length of 1 is the checksum alone and gives an empty text.
    const int n = qMin(length - 1, block.size());
    for (int i = 0; i < n; ++i) s.append(QChar(block[i]));
    return s;
}

constexpr int kFormatRecordBytes = 6;
}  // namespace

UiprocVideo_Desktop::UiprocVideo_Desktop(QObject* parent) : QObject(parent) {}

// Decodes in the caller's own thread, without passing through the worker's queued connection.
void UiprocVideo_Desktop::cmdProcess(model_Protocoldata pData) {
    const model_Protocoldata copy = pData;
    taskCmdProcess(copy);
}

void UiprocVideo_Desktop::taskCmdProcess(model_Protocoldata pData) {
    QList<unsigned char> block;
    for (char c : pData.arryDatablock) block.append(static_cast<unsigned char>(c));
    // Low byte first: DAT3 = 13 and DAT4 = 1 give 13 + 256 = 269. The number is a block length
    // only for 0xF1; other commands use these two fields for values of their own.
    const int length = pData.DAT3 + 256 * pData.DAT4;

    switch (pData.CMD) {
    case 0x68:
        if (pData.DAT1 == 0xAD) {
            trace(" get usb");
            emit pushUSBStatus(pData.DAT2);
        }
        break;
    case 0x69:
        // This acknowledgement, like 0x78 and 0xF0 below, is only traced; no signal tells the
        // screens about it.
        if (pData.DAT1 == 0x10) trace("  play or pause video");
        break;
    case 0x6A:
        if (pData.DAT1 == 0x00) {
            trace(" get software version");
            emit pushSoftwareVersion(pData.DAT2, pData.DAT3);
        }
        break;
    case 0x78:
        if (pData.DAT1 == 0x00) trace("  switch video");
        break;
    case 0x89:
        trace(" get IP");
        emit pushLocalIP(QStringLiteral("%1.%2.%3.%4").arg(pData.DAT1).arg(pData.DAT2).arg(pData.DAT3).arg(pData.DAT4));
        break;
    case 0xC0:
        if (pData.DAT1 == 0x01 || pData.DAT1 == 0x02) {
            trace(pData.DAT1 == 0x01 ? " battery 1" : " battery 2");
            emit pushPower(pData.DAT1, pData.DAT2);
        }
        break;
    case 0xC1:
        trace(" TypeCStatus");
        emit pushTypeCStatus(pData.DAT1);
        break;
    case 0xD0:
        // DAT1 picks the signal and DAT2 is its status. Two cases differ: 0x01 also passes DAT3 as
        // the input ID, and 0x02 carries no value.
        switch (pData.DAT1) {
        case 0x00:
            trace(" InitInputInitiative");
            emit pushInitInputInitiative(pData.DAT2);
            break;
        case 0x01:
            trace(" pushInputInitiative");
            emit pushInputInitiative(pData.DAT2, pData.DAT3);
            break;
        case 0x02:
            trace(" pushChangeHDMIInitiative");
            emit pushChangeHDMIInitiative();
            break;
        case 0x03:
            trace(" pushUSBInitiative");
            emit pushUSBInitiative(pData.DAT2);
            break;
        case 0x04:
            trace(" pushNetInitiative");
            emit pushNetInitiative(pData.DAT2);
            break;
        case 0x05:
            trace(" pushTypeCInitiative");
            emit pushTypeCInitiative(pData.DAT2);
            break;
        case 0x06:
            trace(" pushNetConCInitiative");
            emit pushNetConCInitiative(pData.DAT2);
            break;
        case 0x07:
            trace(" pushOutputInitiative");
            emit pushOutputInitiative(pData.DAT2);
            break;
        default:
            break;
        }
        break;
    case 0xF0:
        if (pData.DAT1 == 0xB3) trace("  set input signal return");
        break;
    case 0xF1:
        if (pData.DAT1 == 0x44)
            decodeSerialNumber(block, length);
        else if (pData.DAT1 == 0x45)
            decodeRecordFile(block, length);
        else if (pData.DAT1 == 0xB3)
            decodeInputFormats(pData, block, length);
        break;
    default:
        break;
    }
}

void UiprocVideo_Desktop::decodeSerialNumber(const QList<unsigned char>& block, int length) {
    trace(QStringLiteral(" 0x44  bufflen:") + QString::number(length));
    // Only length 0 gives the placeholder text. A length of 1, a lone checksum, pushes an empty
    // serial number.
    if (length == 0) {
        trace(" SN len == 0");
        emit pushSN(QStringLiteral("No Device ID"));
        return;
    }
    const QString sn = latin1Text(block, length);
    trace(QStringLiteral(" SN :") + sn);
    emit pushSN(sn);
}

void UiprocVideo_Desktop::decodeRecordFile(const QList<unsigned char>& block, int length) {
    trace(QStringLiteral(" 0x45  bufflen:") + QString::number(length));
    if (length == 0) {
        trace(" record file name len == 0");
        emit pushRecordFileName(QString(), QString());
        return;
    }
    const QString path = latin1Text(block, length);
    // baseName stops at the first dot of the file name, so "/a/rec.01.mp4" gives "rec".
    const QString name = QFileInfo(path).baseName();
    trace(QStringLiteral(" recordFilePath :") + path + QStringLiteral(" name:") + name);
    emit pushRecordFileName(path, name);
}

void UiprocVideo_Desktop::decodeInputFormats(const model_Protocoldata& r, const QList<unsigned char>& block,
                                             int length) {
    static const char* const kMissing[] = {" HDMI not find", " UVC1 not find", " UVC2 not find"};
    static const char* const kSent[] = {" HDMI sendformat", "UVC1 sendformat", " UVC2 sendformat"};
    trace("  get input signal");
    const int input = r.DAT2;
    // Both text tables have three entries, so a larger input number must not get as far as
    // indexing them.
    if (input > 2) return;
    trace(QStringLiteral("  bufflen:") + QString::number(length));
    if (length == 0) {
        trace(kMissing[input]);
        // An input without formats is still answered, with an empty array, so that listeners can
        // tell it from no reply.
        emit pushVideoFormatData(input, 0, QJsonArray());
        return;
    }
    const QJsonArray formats = dealVideoFormatToJson(block, length);
    trace(kSent[input]);
    // The second argument is the block length in bytes, checksum included, and not the number of
    // formats: two formats arrive as 13.
    emit pushVideoFormatData(input, length, formats);
}

QJsonArray UiprocVideo_Desktop::dealVideoFormatToJson(QList<unsigned char> bytes, int length) {
    QJsonArray a;
    // The smallest useful block is one 6-byte record plus the checksum.
    if (length < 7) return a;
    const int n = (length - 1) / kFormatRecordBytes;
    // The announced length and the bytes received are both limits. Length 19 promises three
    // records, but if only 13 bytes came, the third would end at byte 18 and is left out.
    for (int j = 0; j < n && (j + 1) * kFormatRecordBytes <= bytes.size(); ++j) {
        const int o = j * kFormatRecordBytes;
        const int type = bytes[o];
        // Low byte first: 0x80 followed by 0x07 is 128 + 7 * 256 = 1920.
        const int width = bytes[o + 1] | (bytes[o + 2] << 8);
        const int height = bytes[o + 3] | (bytes[o + 4] << 8);
        const int fps = bytes[o + 5];
        QJsonObject f;
        // Larger and faster modes weigh more, and of two otherwise equal modes the lower type
        // wins: 1920x1080 at 60 weighs 3059 with type 1 and 3058 with type 2.
        f.insert(QStringLiteral("Weights"), width - type + height + fps);
        f.insert(QStringLiteral("DataType"), type);
        f.insert(QStringLiteral("width"), width);
        f.insert(QStringLiteral("height"), height);
        f.insert(QStringLiteral("Fps"), fps);
        // Inserting at the front reverses the block's order, and the stable sort keeps that, so
        // among equal weights the later record comes first.
        a.insert(0, f);
    }
    // Stable bubble sort, heaviest first: equal weights are never swapped.
    const auto weight = [&a](int i) { return a.at(i).toObject().value(QStringLiteral("Weights")).toInt(); };
    for (int i = 0; i < a.size(); ++i) {
        // Each pass sinks the lightest remaining entry to the end, so the next pass can stop one
        // place earlier.
        for (int j = 0; j + 1 < a.size() - i; ++j) {
            if (weight(j) < weight(j + 1)) {
                const QJsonValue t = a.at(j);
                a.replace(j, a.at(j + 1));
                a.replace(j + 1, t);
            }
        }
    }
    return a;
}

void UiprocVideo_Desktop::bizConnect() {
    QObject* worker = UiprocMain_Desktop::biz_cmdswork;
    // Removing an existing connection first makes repeated calls harmless; otherwise each record
    // would be decoded once per call.
    disconnect(worker, "2signalSendReceiveMessage(model_Protocoldata)", this, "1taskCmdProcess(model_Protocoldata)");
    // The digits 2 and 1 are what Qt's SIGNAL and SLOT macros put before a signature. The worker
    // waits until the slot returns, so this object must live in another thread: within one thread
    // a blocking connection deadlocks.
    connect(worker, "2signalSendReceiveMessage(model_Protocoldata)", this, "1taskCmdProcess(model_Protocoldata)",
            Qt::BlockingQueuedConnection);
}

void UiprocVideo_Desktop::bizDisconnect() {
    QObject* worker = UiprocMain_Desktop::biz_cmdswork;
    disconnect(worker, "2signalSendReceiveMessage(model_Protocoldata)", this, "1taskCmdProcess(model_Protocoldata)");
}

void UiprocVideo_Desktop::setModel(model_videoparam value) {
    std::lock_guard<std::mutex> g(mtxModel);
    model = value;
    qDebug().noquote() << QStringLiteral("UiprocVideo_Desktop::setModel------------- listnum:") +
                              QString::number(model.listVideoFormat.size());
}

model_videoparam UiprocVideo_Desktop::getModel() {
    std::lock_guard<std::mutex> g(mtxModel);
    // The copy is made while the lock is held, so callers can use it freely afterwards.
    return model;
}
