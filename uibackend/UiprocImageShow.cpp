/*
 * Hands pictures from the threads that produce them to QML. A setter stores the picture in one of
 * two providers and then emits that provider's refresh signal; a later image request reads it back
 * under the provider's lock.
 */
#include "UiprocImageShow.h"

#include "UI_Proc_Pilot.h"

UiprocImageProvider::UiprocImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
UiprocImageProvider::~UiprocImageProvider() = default;

void UiprocImageProvider::setImg(QImage img) {
    std::lock_guard<std::mutex> g(lock_);
    img_ = img;
}

QImage UiprocImageProvider::requestImage(const QString&, QSize*, const QSize&) {
    std::lock_guard<std::mutex> g(lock_);
    return img_;
}

QPixmap UiprocImageProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    // requestImage takes the lock, so it must not be held here as well: std::mutex is not
    // recursive.
    return QPixmap::fromImage(requestImage(id, size, requestedSize));
}

UiprocImageShow::UiprocImageShow(QObject* parent)
    : QObject(parent), mainProvider_(new UiprocImageProvider), subProvider_(new UiprocImageProvider) {
    UI_Proc_Pilot::setImageShow(this);
}

// The providers belong to the QML engine they were handed to.
UiprocImageShow::~UiprocImageShow() { UI_Proc_Pilot::clearImageShow(this); }

void UiprocImageShow::setMainImage(QImage image) {
    // Store first, signal second: a screen that reloads on the signal must not fetch the previous
    // picture.
    mainProvider_->setImg(image);
    emit callRefreshMainImg();
}

void UiprocImageShow::setSubImage(QImage image) {
    subProvider_->setImg(image);
    emit callRefreshSubImg();
}

int UiprocImageShow::getScreenNum() { return screenNum_; }

void UiprocImageShow::testImage() {
    QImage pause(":/pic/pic/pause.png");
    subProvider_->setImg(pause);
    emit callRefreshSubImg();
    mainProvider_->setImg(pause);
    emit callRefreshMainImg();
}

void UiprocImageShow::setFlag(bool isOut) { flag_ = isOut; }
bool UiprocImageShow::getFlag() { return flag_; }
