/*
 * Defines the shared worker pointer, which starts out null.
 */
#include "UiprocMain_Desktop.h"

biz_CMDSWork* UiprocMain_Desktop::biz_cmdswork = nullptr;

UiprocMain_Desktop::UiprocMain_Desktop(QObject* parent) : QObject(parent) {}
UiprocMain_Desktop::~UiprocMain_Desktop() = default;
