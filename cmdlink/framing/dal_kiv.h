// Command builder of the product's own device family: builds a record and
// queues it for the worker while isConnected is true. Never waits for an
// answer; may be called from any thread.
#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>

#include "framing_global.h"
#include "model_Protocoldata.h"

class FRAMING_EXPORT dal_kiv : public QObject {
    Q_OBJECT
public:
    explicit dal_kiv(QObject* parent = nullptr);
    ~dal_kiv() override;

    static bool isConnected;

    // time-out in ms, command byte, four parameter bytes (low 8 bits of
    // each), block pointer (may be null), block length, text.
    void f_SendCmd(int timeoutMs, int cmd, int d1, int d2, int d3, int d4, unsigned char* block, int n,
                   QString text);
    QByteArray getBlock(unsigned char* block, int n);
    void addToQueue(model_Protocoldata rec);
};
