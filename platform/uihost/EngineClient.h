// The stand-in host's own client to the engine's command port
// (127.0.0.1:5560): the device's UI client is outside the delivered files,
// and the command link proper talks to other ports. Frames are built and
// parsed with the transport's own codec (produceCmds, getArrayData).
//
// Until the engine answers, the hardware-type query D0/0C is repeated once a
// second: the engine publishes preview pictures only after a first command.
// Once it answers, the query goes every 5 s, so an engine that was restarted
// gets its first command again and the pictures come back.
#pragma once
#include <QObject>
#include <QString>
#include <QTimer>

class QUdpSocket;
class core_udp;

class EngineClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lastReply READ lastReply NOTIFY lastReplyChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY lastReplyChanged)
public:
    explicit EngineClient(QObject* parent = nullptr);
    ~EngineClient() override;
    QString lastReply() const { return lastReply_; }
    bool connected() const { return connected_; }

    // One command frame, with an optional data block (payload; its sum and
    // the length in data3/data4 are added here).
    void send(int cmd, int d1, int d2, int d3, int d4, const QByteArray& payload = QByteArray());

public slots:
    void previewSelect(int port);          // 0x78/00
    void take();                           // 0x78/01
    void setMode(int mode, int corner);    // 0x68/0xAA: 0 PVW, 1 PiP
    void record(bool start);               // 0xC2/00: 1 start, 2 stop
    void setRtmp(bool on, QString url);    // F0/B4 with its block

signals:
    void lastReplyChanged();

private slots:
    void readReplies();
    void queryHardware();

private:
    QUdpSocket* socket_;
    core_udp* codec_;
    QTimer hello_;
    quint8 sn_ = 0;
    bool connected_ = false;
    bool answered_ = false;  // a reply since the last query
    QString lastReply_ = QStringLiteral("waiting for the engine");
};
