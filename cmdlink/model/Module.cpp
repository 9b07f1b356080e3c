/*
 * Supplies the empty constructors and destructor behind two exported classes.
 */
#include "Module.h"

Module::Module() {}
model_GlobalEnum::model_GlobalEnum() {}
model_GlobalEnum::~model_GlobalEnum() {}
