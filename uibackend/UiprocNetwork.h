// QML type "UiprocNetwork": shows and changes the IPv4 settings of the wired
// interface eth0 through the ifupdown interfaces file, the gateway line of
// rc.local and NetworkManager's "managed" key (texts in NetworkConfText.h).
// Every value that reaches a file or a command is checked as IPv4 first;
// commands run without a shell, and the interface restart runs on a worker
// thread so the UI thread never waits for ifup.
#pragma once
#include <QObject>
#include <QProcess>
#include <QString>

#include "uibackend_global.h"

class UIBACKEND_EXPORT UiprocNetwork : public QObject {
    Q_OBJECT
public:
    UiprocNetwork();
    ~UiprocNetwork() override;

    // "route -n", whose output gives eth0's gateway.
    QProcess processGateWay;
    // eth0's gateway from the last "route -n" output ("0.0.0.0": none).
    QString strGateWay;

signals:
    void showIpAddress(QString ipStr, QString maskStr, QString gwStr);
    // index and address on success; -1 refused or unreadable, -2 not written.
    void setIpFinished(int index, QString ipStr = QString());
    void setDefIpFinished(int index);
    void sigGetDHCPSwitchStatus(bool isOpen);

private slots:
    void slot_shellReadGateWay();

public:
    Q_INVOKABLE void getIpAddress(int index);
    Q_INVOKABLE void setIpAddress(int index, QString ipStr, QString maskStr, QString gateway,
                                  bool bIsDHCP = false);

    // Operations for the host program (not invokable from QML).
    void getGateWayCmd();
    bool checkNetworkMangerStatus();
    bool setIpAddressStatic(int index, QString ip, QString mask, QString gateway);
    bool setIpAddressDhcp(int index, QString ip, QString mask, QString gateway);
    void getIpAddressDhcp(int index);
    void getIpAddressStatic(int index);
    QString getDefalutGateway();
    void restartNetwork();
    bool setDefalutGateway(QString gateway);
    void setNetWorkManager(bool managed);
    bool setDefaultIpInfo();
    void addInterimDefIp();
    void configEthernet(int index, QString ip, QString mask, QString gateway);
    void getIpAddressQuarryStatic();
};
