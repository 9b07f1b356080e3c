/*
 * The image setter discards its argument: img_ stays null and no signal follows.
 */
#include "UiproStatistics_Desktop.h"

UiproStatistics_Desktop::UiproStatistics_Desktop(QObject* parent) : QObject(parent) {}
UiproStatistics_Desktop::~UiproStatistics_Desktop() = default;
void UiproStatistics_Desktop::setLHImg(QImage) {}
