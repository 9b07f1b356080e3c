// A list of video formats the back end keeps for the host. Nothing in the
// system reads the header or the fields of a format: both are copied as
// blocks, zeroed at construction.
#pragma once
#include <QList>

#include <cstring>

#include "model_global.h"

class MODEL_EXPORT model_videoparam {
public:
    struct _VideoFormat {
        _VideoFormat() { std::memset(bytes, 0, sizeof bytes); }
        unsigned char bytes[20];
    };

    model_videoparam();

    unsigned char header[20];
    QList<_VideoFormat> listVideoFormat;
};
