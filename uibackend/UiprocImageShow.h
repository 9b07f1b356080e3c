// The picture holder: two image providers (main = preview, sub = programme)
// that the frame readers fill from their threads and QML reads from its
// image thread.
#pragma once
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QQuickImageProvider>
#include <mutex>

#include "uibackend_global.h"

class UIBACKEND_EXPORT UiprocImageProvider : public QQuickImageProvider {
public:
    UiprocImageProvider();
    ~UiprocImageProvider() override;
    // Replaces the held picture (an implicitly shared copy, under the lock).
    void setImg(QImage img);
    // The held picture whatever the id and size; size is left unchanged.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    std::mutex lock_;
    QImage img_;
};

class UIBACKEND_EXPORT UiprocImageShow : public QObject {
    Q_OBJECT
public:
    explicit UiprocImageShow(QObject* parent = nullptr);
    ~UiprocImageShow() override;
    // The providers, for the host to hand to its QML engine (which then owns them).
    UiprocImageProvider* mainProvider() const { return mainProvider_; }
    UiprocImageProvider* subProvider() const { return subProvider_; }

signals:
    void callRefreshMainImg();
    void callRefreshSubImg();

public slots:
    void setMainImage(QImage image);
    void setSubImage(QImage image);
    int getScreenNum();
    void testImage();
    void setFlag(bool isOut);
    bool getFlag();

private:
    UiprocImageProvider* mainProvider_;
    UiprocImageProvider* subProvider_;
    int screenNum_ = 0;
    bool flag_ = false;
};
