// QML type that turns device replies and notifications into push signals.
// Records arrive from the worker at UiprocMain_Desktop::biz_cmdswork through
// a blocking queued connection (bizConnect), so taskCmdProcess and every
// push signal run in this object's (the GUI) thread, one record at a time.
#pragma once
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

#include <mutex>

#include "model_Protocoldata.h"
#include "model_videoparam.h"
#include "uibackend_global.h"

class UIBACKEND_EXPORT UiprocVideo_Desktop : public QObject {
    Q_OBJECT
public:
    explicit UiprocVideo_Desktop(QObject* parent = nullptr);

    // Format records (6 bytes: type, width LE, height LE, fps) of a block of
    // length L whose last byte is its checksum, heaviest first.
    QJsonArray dealVideoFormatToJson(QList<unsigned char> bytes, int length);

    static void setModel(model_videoparam value);
    static model_videoparam getModel();

    static model_videoparam model;
    static std::mutex mtxModel;

signals:
    void pushVideoFormatData(int inputType, int dataLength, QJsonArray formatArray);
    void pushLocalIP(QString localIP);
    void pushUSBStatus(int status);
    void pushPower(int powerID, int powerCount);
    void pushSoftwareVersion(int firstVersion, int secondVersion);
    void pushRecordFileName(QString recordFilePath, QString recordFileName);
    void pushSN(QString deviceID);
    void pushInputInitiative(int status, int inputID);
    void pushOutputInitiative(int status);
    void pushUSBInitiative(int status);
    void pushNetInitiative(int status);
    void pushNetConCInitiative(int status);
    void pushTypeCStatus(int status);
    void pushTypeCInitiative(int status);
    void pushInitInputInitiative(int status);
    void pushChangeHDMIInitiative();

public slots:
    void cmdProcess(model_Protocoldata pData);
    void taskCmdProcess(model_Protocoldata pData);
    void bizConnect();
    void bizDisconnect();

private:
    void decodeSerialNumber(const QList<unsigned char>& block, int length);
    void decodeRecordFile(const QList<unsigned char>& block, int length);
    void decodeInputFormats(const model_Protocoldata& r, const QList<unsigned char>& block, int length);
};
