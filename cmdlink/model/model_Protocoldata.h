// One command on its way to a device or one reply on its way back. A plain
// value: every library copies it freely (queues, signal arguments), the Qt
// members are implicitly shared. The host registers it as the meta-type
// "model_Protocoldata" so it can cross queued connections.
#pragma once
#include <QByteArray>
#include <QMetaType>
#include <QString>

#include "model_global.h"

class MODEL_EXPORT model_Protocoldata {
public:
    // portMarker of a record of the Q7 device family (decimal 10485760).
    static constexpr qint32 kQ7PortMarker = 0x00A00000;

    model_Protocoldata();
    ~model_Protocoldata();
    model_Protocoldata(const model_Protocoldata&) = default;
    model_Protocoldata& operator=(const model_Protocoldata&) = default;

    // Low eight bits of the sum of the first seven frame bytes (frameHead,
    // sn, CMD, DAT1..DAT4): the value the checksum byte must hold.
    quint8 frameSum() const;

    QString ipAddr1;
    quint8 reserved1;
    QString ipAddr2;
    quint8 frameHead;
    quint8 frameMarks[4];
    quint8 reserved2;
    quint8 reserved3[6];
    quint8 sn;
    quint8 CMD;
    quint8 DAT1;
    quint8 DAT2;
    quint8 DAT3;  // block length, low byte, on a block header
    quint8 DAT4;  // block length, high byte
    quint8 checksum;
    qint32 timeoutMs;
    QString cmdText;
    QByteArray arryDatablock;
    quint8 reserved4;
    qint32 portMarker;
};

Q_DECLARE_METATYPE(model_Protocoldata)
