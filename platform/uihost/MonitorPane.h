// The HDMI monitor of the engine's fake monitor, as a picture for the host's
// programme pane: maps the file the engine's stand-in writes (HDMI_OUT_VIEW,
// see src/pipeline/MonitorView.h), looks for a new picture every 40 ms in the
// GUI thread and serves it as "image://monitor/N". `live` says whether a
// picture arrived in the last 1.5 s (the monitor is fed in PVW mode only;
// in PiP mode the composite goes to the programme segment instead).
#pragma once
#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QTimer>

struct MonitorViewHeader;

class MonitorPane : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool live READ live NOTIFY liveChanged)
    Q_PROPERTY(int frame READ frame NOTIFY frameChanged)
public:
    explicit MonitorPane(const QString& path, QObject* parent = nullptr);
    ~MonitorPane() override;
    bool live() const { return live_; }
    int frame() const { return frame_; }
    // Owned by the QML engine once added to it.
    QQuickImageProvider* provider();
    QImage picture() const;

signals:
    void liveChanged();
    void frameChanged();

private:
    void look();
    bool map();

    QString path_;
    MonitorViewHeader* view_ = nullptr;
    uint32_t lastSeq_ = 0;
    QTimer timer_;
    QElapsedTimer sinceFrame_;
    bool live_ = false;
    int frame_ = 0;
    mutable QMutex lock_;  // the provider reads the picture from the render thread
    QImage picture_;
};
