// Placeholder for the NDI output sender until it is built: only the queue
// length the frame routers ask for.
#include "CNDIStream.h"

uint32_t CNDIStream::getQueueSize() { return videoQueueLength.load(); }
