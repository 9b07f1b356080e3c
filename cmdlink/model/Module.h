// Two empty exported classes of libmodel; nothing creates them.
#pragma once
#include "model_global.h"

class MODEL_EXPORT Module {
public:
    Module();
};

class MODEL_EXPORT model_GlobalEnum {
public:
    model_GlobalEnum();
    ~model_GlobalEnum();
};
