// Command builder of the Q7 device family: like dal_kiv, but every record
// carries the Q7 port marker, and twenty ready-made queries of that family.
// Each query takes the answer time-out in ms first; the card-info queries
// take a record count second (none queued when it is below 1).
#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>

#include "framing_global.h"
#include "model_Protocoldata.h"

class FRAMING_EXPORT dal_Q7 : public QObject {
    Q_OBJECT
public:
    explicit dal_Q7(QObject* parent = nullptr);
    ~dal_Q7() override;

    static bool isConnected;

    void f_SendCmd(int timeoutMs, int cmd, int d1, int d2, int d3, int d4, unsigned char* block, int n,
                   QString text);
    QByteArray getBlock(unsigned char* block, int n);
    void addToQueue(model_Protocoldata rec);

    void getIP(int timeoutMs);
    void getInputBoardTemperature(int timeoutMs);
    void getOuputBoardTemperature(int timeoutMs);
    void getCXPBoardTemperature(int timeoutMs);
    void getBootTimes(int timeoutMs);
    void getSN(int timeoutMs);
    void getAppVersion(int timeoutMs);
    void getFan(int timeoutMs);
    void getTemperatureUnit(int timeoutMs);
    void getInputBoardVersion(int timeoutMs);
    void getOutputBoardVersion(int timeoutMs);
    void getLanguageFromDevice(int timeoutMs);
    void getInputCardInfo(int timeoutMs, int count);
    void getOutputCardInfo(int timeoutMs, int count);
    void getAllOutFormat(int timeoutMs);
    void getOutCustomFormatWidth(int timeoutMs);
    void getOutCustomFormatHeight(int timeoutMs);
    void getOutCustomFormatFreq(int timeoutMs);
    void getOutGenlockFormat(int timeoutMs);
    void getOutputCardType(int timeoutMs);

private:
    void query(int timeoutMs, int cmd, int d1, int d2 = 0, int d3 = 0, int d4 = 0);
};
