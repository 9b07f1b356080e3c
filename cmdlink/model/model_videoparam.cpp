/*
 * Starts the format list with a zeroed header block.
 */
#include "model_videoparam.h"

model_videoparam::model_videoparam() { std::memset(header, 0, sizeof header); }
