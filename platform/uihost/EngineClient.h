// The stand-in host's own client to the engine's command port
// (127.0.0.1:5560): the device's UI client is outside the delivered files,
// and the command link proper talks to other ports. Frames are built and
// parsed with the transport's own codec (produceCmds, getArrayData).
//
// Until the engine answers, the hardware-type query D0/0C is repeated once a
// second: the engine publishes preview pictures only after a first command.
// Once it answers, the host asks every second which RTMP channels are up
// (68/B5) and, in turn, which inputs are on programme and preview (78/02)
// and whether a recording runs (C2 01 03): each question costs the engine's
// log six lines, so these add 12 lines a second. LIVE is those channel
// bits and nothing else. Replies are matched to their requests by serial
// number (some replies echo nothing else).
//
// What the engine stores but cannot be asked for is read from its settings
// file ($DEVICE_ROOT/input_param.conf, once a second): the display mode and
// PiP corner (loaded at start, stored by every 68/AA the engine applies) and
// the RTMP enable byte (stored by every F0/B4, from here or another client;
// not loaded at start, so only a change seen while the host runs counts).
//
// A recording that stops without a stop from here is said in words, with
// the reason the engine gives: D0 03 00 (the recorder or the disk monitor
// gave up the disk) and whether a disk is still there (68/AD) tell a
// removed disk from a full or unwritable one.
//
// Every change of the words the screen shows is also printed on standard
// output ("uihost: ..."), so the log tells what the operator saw.
#pragma once
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

#include "DiskFiles.h"

class QUdpSocket;
class core_udp;

class EngineClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lastReply READ lastReply NOTIFY lastReplyChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
    Q_PROPERTY(QString link READ link NOTIFY stateChanged)
    Q_PROPERTY(QString message READ message NOTIFY stateChanged)
    Q_PROPERTY(int pgmPort READ pgmPort NOTIFY stateChanged)
    Q_PROPERTY(int pvwPort READ pvwPort NOTIFY stateChanged)
    Q_PROPERTY(int selectedPort READ selectedPort NOTIFY stateChanged)
    Q_PROPERTY(int mode READ mode NOTIFY stateChanged)
    Q_PROPERTY(bool recording READ recording NOTIFY stateChanged)
    Q_PROPERTY(bool streaming READ streaming NOTIFY stateChanged)
    Q_PROPERTY(QString lampNote READ lampNote NOTIFY stateChanged)
    Q_PROPERTY(bool sameInput READ sameInput NOTIFY stateChanged)
    Q_PROPERTY(bool answered READ answered NOTIFY stateChanged)
    Q_PROPERTY(int storedCorner READ storedCorner NOTIFY storedCornerChanged)
    Q_PROPERTY(QString fileNote READ fileNote NOTIFY stateChanged)
public:
    explicit EngineClient(QObject* parent = nullptr);
    ~EngineClient() override;
    QString lastReply() const { return lastReply_; }
    bool connected() const { return connected_; }
    // "connected", "busy ..." or "not answering ...", in words.
    QString link() const { return link_; }
    // What the last command did, when it did not do what was asked.
    QString message() const { return message_; }
    int pgmPort() const { return pgmPort_; }
    int pvwPort() const { return pvwPort_; }
    // The input TAKE acts on: in PVW mode the preview input, whoever chose
    // it; in PiP mode the one last selected here.
    int selectedPort() const { return mode_ == 1 || pvwPort_ < 0 ? selectedPort_ : pvwPort_; }
    int mode() const { return mode_; }  // -1 not known yet, 0 PVW, 1 PiP
    bool recording() const { return recording_; }
    // An RTMP channel is connected and sending (a bit of 68/B5 is set).
    bool streaming() const { return rtmpBits_ != 0; }
    // Beside the lamps: what they do not tell by themselves (connecting,
    // a recording that keeps video from the stream).
    QString lampNote() const { return lampNote_; }
    // The engine reports the same input on programme and preview.
    bool sameInput() const { return pgmPort_ >= 0 && pgmPort_ == pvwPort_; }
    // The engine has answered at least once since the host started.
    bool answered() const { return answered_; }
    // The PiP corner the settings file holds (-1: not read yet). Kept here
    // so that a screen made after the first read still finds it.
    int storedCorner() const { return storedCorner_; }
    // Why the newest file on the USB disk folder does not play (empty: it
    // would, or not looked at yet); see checkDiskFile.
    QString fileNote() const { return fileNote_; }

    // One command frame, with an optional data block (payload; its sum and
    // the length in data3/data4 are added here). Returns its serial number.
    quint8 send(int cmd, int d1, int d2, int d3, int d4, const QByteArray& payload = QByteArray());

    static QString portName(int port);

public slots:
    void previewSelect(int port);          // 0x78/00
    void take();                           // 0x78/01 with the selected input
    void setMode(int mode, int corner);    // 0x68/0xAA: 0 PVW, 1 PiP
    void record(bool start);               // 0xC2/00: 1 start, 2 stop
    void setRtmp(bool on, QString url);    // F0/B4 with its block
    // Words the screen shows of its own (a pane's note): printed on standard
    // output when they change, as the host's other words are.
    void screenNote(const QString& key, const QString& text);
    // The preview pane's pictures come (true) or stopped coming (false).
    void previewLive(bool live);
    // Looks (off the GUI thread) at the newest file on the USB disk folder:
    // the file input shows nothing and the player's refusal is only in the
    // engine's log. The answer comes as fileNote within a second or so.
    void checkDiskFile();

signals:
    void lastReplyChanged();
    void stateChanged();
    // The PiP corner the engine stores changed (from start, or a 68/AA).
    void storedCornerChanged();

private slots:
    void readReplies();
    void tick();

private:
    enum Kind { Hello, Select, Take, Mode, RecordStart, RecordStop, RecordQuery, DiskQuery, DiskAfterStop, DiskCheck, RtmpQuery, RtmpSet, PortsQuery, FormatQuery };
    struct Pending {
        Kind kind;
        int arg;
        quint8 cmd;
        qint64 sentMs;
    };
    quint8 request(Kind kind, int arg, int cmd, int d1, int d2, int d3, int d4, const QByteArray& payload = QByteArray());
    void answered(const Pending& p, quint8 cmd, quint8 d1, quint8 d2, quint8 d3, quint8 d4);
    void say(const QString& text);
    void notified(quint8 d1, quint8 d2, quint8 d3);
    void updateLampNote();
    void readStoredSettings();
    void recordingSeen(bool on);
    void takeDiskFileVerdict();
    static void print(const QString& text);

    QUdpSocket* socket_;
    core_udp* codec_;
    QTimer poll_;
    QElapsedTimer clock_;
    qint64 lastAnswerMs_ = -1;
    quint8 sn_ = 0;
    QHash<quint8, Pending> pending_;
    bool connected_ = false;
    QString link_ = QStringLiteral("waiting for the engine");
    QString message_;
    QString lastReply_ = QStringLiteral("none yet");
    QString lampNote_;
    int pgmPort_ = -1, pvwPort_ = -1, selectedPort_ = -1, mode_ = -1, requestedMode_ = -1;
    bool answered_ = false;
    bool recording_ = false;
    bool checkRecordStart_ = false;
    bool stopAsked_ = false;     // a stop sent from here, not yet seen done
    qint64 diskLostMs_ = -1;     // the last D0 03 00
    qint64 unexplainedStopMs_ = -1;  // a recording seen stopped, no D0 03 00 yet
    // A recording stopped with the disk still there (full, or its writes
    // failed): kept until a recording starts or the disk is seen gone.
    bool diskTrouble_ = false;
    QHash<QString, QString> notes_;
    // The stored settings as last read (-1: not read yet); the RTMP enable
    // byte as last read or as the host's own F0/B4 stored it.
    int storedMode_ = -1, storedCorner_ = -1, storedRtmp_ = -1;
    bool rtmpOn_ = false;       // switched on from here, and accepted
    qint64 rtmpOnMs_ = 0;       // when
    unsigned rtmpBits_ = 0;     // 68/B5: channels connected and sending
    int nextQuery_ = 0;         // the question the next tick asks
    // The disk file check running off the GUI thread; its thread owns a
    // share of it, so it may outlive this object.
    struct DiskFileCheck;
    std::shared_ptr<DiskFileCheck> fileCheck_;
    QString fileNote_;
};
